/*
 * Holds the process-wide report record and the helpers that build it: the envelope address parsed
 * from a DSN, the trimmed sw_vers text, and the release and environment names. The record sits
 * behind an atomic pointer that changes from null to a heap record at most once. report_config
 * reads it with acquire ordering, so a reader that sees the pointer also sees the filled record.
 */
#include "report/report_config.hpp"

#include <atomic>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vemo::report {

namespace {

// Counted in decoded code points, not in bytes.
constexpr std::size_t kOsVersionLimit = 32;

// Filled once and then only read, so readers need no lock; the record is never freed.
std::atomic<const ReportConfig*> g_config{nullptr};

}  // namespace

const ReportConfig* report_config() {
  return g_config.load(std::memory_order_acquire);
}

bool store_report_config(ReportConfig config) {
  auto* record = new ReportConfig(std::move(config));
  const ReportConfig* expected = nullptr;
  // The exchange succeeds only while the cell is still null. A call that loses deletes its own
  // copy, so the first record stays and is never freed.
  if (g_config.compare_exchange_strong(expected, record, std::memory_order_acq_rel)) return true;
  delete record;
  return false;
}

bool is_dsn_part(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ascii_alnum = is_ascii_alphanumeric(c);
    // A byte of a multi-byte character is never in `extra` as a whole character.
    const bool listed =
        static_cast<unsigned char>(c) < 0x80 && extra.find(c) != std::string_view::npos;
    if (!ascii_alnum && !listed) return false;
  }
  return true;
}

std::optional<std::string> envelope_url_from_dsn(std::string_view dsn) {
  const std::string_view trimmed = trim_white_space(dsn);
  constexpr std::string_view kScheme = "https://";
  if (!trimmed.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = trimmed.substr(kScheme.size());

  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view key = rest.substr(0, at);
  const std::string_view remainder = rest.substr(at + 1);

  const std::size_t slash = remainder.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = remainder.substr(0, slash);
  std::string_view project = remainder.substr(slash + 1);
  // Trailing slashes are dropped: "42//" becomes "42".
  while (project.ends_with('/'))
    project.remove_suffix(1);

  if (!is_dsn_part(key, "") || !is_dsn_part(host, ".-:") || !is_dsn_part(project, "")) {
    return std::nullopt;
  }
  return subst("https://{}/api/{}/envelope/?sentry_key={}&sentry_version=7", host, project, key);
}

std::string os_version_from_output(std::string_view output) {
  const std::u32string text = decode_utf8_lossy(output);
  // Cuts after 32 code points; shorter text is kept whole.
  return encode_utf8(trim_white_space(text).substr(0, kOsVersionLimit));
}

std::optional<ReportConfig> make_report_config(const std::optional<std::filesystem::path>& log_dir,
                                               const std::optional<std::string>& dsn,
                                               bool public_mode, const std::string& version_text,
                                               const std::function<std::string()>& os_version) {
  // The checks run in this order, so `os_version` is called only once the DSN has been parsed.
  if (!log_dir) return std::nullopt;
  if (!dsn) return std::nullopt;
  auto envelope_url = envelope_url_from_dsn(*dsn);
  if (!envelope_url) return std::nullopt;
  ReportConfig config;
  config.envelope_url = std::move(*envelope_url);
  config.pending_dir = *log_dir / "reports-pending";
  config.environment = public_mode ? "production" : "test";
  // An empty function gives an empty OS version.
  config.os_version = os_version ? os_version() : std::string();
  config.release = subst("vemo-one@{}", version_text);
  return config;
}

}  // namespace vemo::report
