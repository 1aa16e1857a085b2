#include "report/pending_reports.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "report/report_event.hpp"

namespace vemo::report {

namespace {

namespace fs = std::filesystem;

// Every entry counts, whatever its name or kind. A listing that fails part-way ends there; the
// entry it could not read counts too. Nothing when the folder cannot be opened.
std::optional<std::size_t> count_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec))
    ++count;
  if (ec) ++count;
  return count;
}

}  // namespace

void save_pending_report(ReportKind kind, std::string_view message) {
  if (const ReportConfig* config = report_config()) save_pending_report_in(*config, kind, message);
}

void save_pending_report_in(const ReportConfig& config, ReportKind kind, std::string_view message) {
  std::error_code ec;
  fs::create_directories(config.pending_dir, ec);
  if (ec) return;
  if (auto count = count_entries(config.pending_dir); count && *count >= kPendingEntryLimit) {
    return;
  }

  const nlohmann::json event = build_report_event(config, kind, message);
  const fs::path file = config.pending_dir / (event.at("event_id").get<std::string>() + ".json");
  // Written under a ".part" name and renamed, so a sending run never posts half a report.
  if (!write_atomically(file, serialize_report_event(event))) {
    fs::remove(part_path(file), ec);
  }
}

std::optional<fs::path> next_pending_report(fs::directory_iterator& listing) {
  std::error_code ec;
  while (listing != fs::directory_iterator()) {
    const fs::path path = listing->path();
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    if (path.extension() == ".json") return path;
  }
  return std::nullopt;
}

}  // namespace vemo::report
