/*
 * Reads and writes the two small JSON records that hand a download or a failed install over to a
 * later run, and locates them in the cache's update folder. Both records go through one strict
 * two-field reader, parse_pair, and one compact writer, pair_json, so that each written record
 * reads back. find_kept_download trusts update.bin only after the record names the exact release
 * and the archive verifies against the signature.
 */
#include "update/hand_over_files.hpp"

#include <array>
#include <cstddef>

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "base/read_json.hpp"
#include "framework/paths.hpp"
#include "update/archive_file.hpp"
#include "update/signature_check.hpp"
#include "update/update_status.hpp"

namespace vemo::update {

namespace fs = std::filesystem;

namespace {

// Both records are two short strings; a signature is a few hundred bytes.
constexpr std::size_t kRecordByteLimit = 64 * 1024;

// The two texts of a record, read by the strict form; names are the record's two fields in
// order.
std::optional<std::array<std::string, 2>> parse_pair(std::string_view text, const char* first,
                                                     const char* second) {
  // The value read keeps only the last of duplicated names, so count them while it reads.
  int seen[2] = {0, 0};
  // Only members of the top-level object are counted (level 1), so the same names inside nested
  // values do not count.
  const auto count_names = [&](int level, const std::string& name) {
    if (level != 1) return;
    if (name == first) ++seen[0];
    if (name == second) ++seen[1];
  };
  // Other members are skipped whatever they hold: one nested too deep is left out, not refused.
  const auto read = read_json_leaving_out_deep(text, {kRecordByteLimit}, count_names);
  // Unreadable JSON, or text over the 64 KiB bound, gives no record.
  if (!read) return std::nullopt;
  const auto& value = read->value;

  std::array<std::string, 2> out;
  if (value.is_object()) {
    // Each field name must appear exactly once. For example,
    // {"version":"1","version":"2","signature":"s"} gives seen[0] == 2 and is refused, even though
    // the parsed value holds only the "2".
    if (seen[0] != 1 || seen[1] != 1) return std::nullopt;
    // at() cannot throw here, since both names were counted once.
    const auto& a = value.at(first);
    const auto& b = value.at(second);
    if (!a.is_string() || !b.is_string()) return std::nullopt;
    out = {a.get<std::string>(), b.get<std::string>()};
    return out;
  }
  // The array form is positional: the first string is the first field and the second string the
  // second, with nothing else allowed.
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    out = {value[0].get<std::string>(), value[1].get<std::string>()};
    return out;
  }
  // A top-level string, number, boolean or null is no record.
  return std::nullopt;
}

std::string pair_json(const char* first, std::string_view a, const char* second,
                      std::string_view b) {
  // For example, version "1.2.0" and signature "s" give {"version":"1.2.0","signature":"s"}, which
  // parse_pair reads back unchanged.
  return "{" + json_string(first) + ":" + json_string(a) + "," + json_string(second) + ":" +
         json_string(b) + "}";
}

}  // namespace

std::optional<fs::path> update_folder(const fw::AppHandle& app) {
  const auto cache = fw::app_cache_dir(app);
  if (!cache) return std::nullopt;
  return *cache / "update";
}

std::optional<KeptDownload> parse_kept_download(std::string_view text) {
  auto pair = parse_pair(text, "version", "signature");
  if (!pair) return std::nullopt;
  return KeptDownload{std::move((*pair)[0]), std::move((*pair)[1])};
}

std::optional<FailedInstall> parse_failed_install(std::string_view text) {
  auto pair = parse_pair(text, "version", "error");
  if (!pair) return std::nullopt;
  return FailedInstall{std::move((*pair)[0]), std::move((*pair)[1])};
}

std::string kept_download_json(const KeptDownload& record) {
  return pair_json("version", record.version, "signature", record.signature);
}

std::string failed_install_json(const FailedInstall& record) {
  return pair_json("version", record.version, "error", record.error);
}

std::optional<KeptDownload> read_kept_download(const fs::path& folder) {
  // The 64 KiB bound is handed to the read, so a larger file never reaches the parser.
  const auto bytes = read_whole_file(folder / "update.json", kRecordByteLimit);
  if (!bytes) return std::nullopt;
  return parse_kept_download(*bytes);
}

std::optional<FailedInstall> read_failed_install(const fs::path& folder) {
  const auto bytes = read_whole_file(folder / "install-failed.json", kRecordByteLimit);
  if (!bytes) return std::nullopt;
  return parse_failed_install(*bytes);
}

std::optional<KeptDownload> kept_download_if_newer(const fs::path& folder,
                                                   const config::SemVer& running) {
  auto record = read_kept_download(folder);
  // A version that does not parse counts as not newer, so a malformed record gives nothing.
  if (!record || !is_newer_version(running, record->version)) return std::nullopt;
  return record;
}

std::optional<fs::path> find_kept_download(const fs::path& folder, std::string_view pubkey,
                                           std::string_view version, std::string_view signature) {
  // The cheap record comparison comes first; the archive is read and verified only when the record
  // names exactly this release.
  const auto record = read_kept_download(folder);
  if (!record || record->version != version || record->signature != signature) {
    return std::nullopt;
  }
  const fs::path archive = folder / "update.bin";
  const auto bytes = read_archive_file(archive);
  if (!bytes) return std::nullopt;
  // The signature is checked over the whole archive's bytes, and a file that fails is left where
  // it is.
  if (!verify_download_signature(pubkey, *bytes, signature)) return std::nullopt;
  return archive;
}

void discard_download(const fs::path& folder) {
  for (const char* name : {"update.bin", "update.bin.part", "update.json", "update.json.part"}) {
    // Each removal has its own error code, so a missing or stuck file neither throws nor stops the
    // removal of the others.
    std::error_code ignored;
    fs::remove(folder / name, ignored);
  }
}

bool is_newer_version(const config::SemVer& running, std::string_view text) {
  const auto version = config::SemVer::parse(text);
  // A text that does not parse is never newer.
  return version && *version > running;
}

}  // namespace vemo::update
