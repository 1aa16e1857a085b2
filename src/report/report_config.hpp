#pragma once
// Where error reports go and what every report carries. Reporting is on once a record has been
// stored in the process-wide cell; it is stored at most once and never replaced or cleared.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::report {

struct ReportConfig {
  std::string envelope_url;           // https://{host}/api/{project}/envelope/?sentry_key=...
  std::filesystem::path pending_dir;  // <log folder>/reports-pending, created on first save
  std::string os_version;             // at most 32 characters, possibly empty
  std::string release;                // "vemo-one@" and the version
  std::string environment;            // "production" in public mode, else "test"
};

// The stored record, or nullptr while reporting is off. Lock-free; the record never changes.
const ReportConfig* report_config();

// Stores the record when the cell is still empty; true for that first store only.
bool store_report_config(ReportConfig config);

// Not empty, and every character an ASCII letter, an ASCII digit or one of `extra`.
bool is_dsn_part(std::string_view text, std::string_view extra);

// The envelope address named by a DSN "https://{key}@{host}/{project}[/...]" (white space around
// it allowed), or nothing when the DSN is malformed.
std::optional<std::string> envelope_url_from_dsn(std::string_view dsn);

// sw_vers's output as the record keeps it: lossy UTF-8, trimmed, at most 32 characters.
std::string os_version_from_output(std::string_view output);

// The record for these inputs, or nothing when reporting must stay off (no log folder, no DSN,
// a malformed DSN). `os_version` runs only once the DSN has been accepted.
std::optional<ReportConfig> make_report_config(const std::optional<std::filesystem::path>& log_dir,
                                               const std::optional<std::string>& dsn,
                                               bool public_mode, const std::string& version_text,
                                               const std::function<std::string()>& os_version);

}  // namespace vemo::report
