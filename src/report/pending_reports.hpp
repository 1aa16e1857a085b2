#pragma once
// The reports waiting to be sent: one "{event_id}.json" file each in the pending folder, at most
// 20 entries in that folder. A report is only stored here; a sending run posts it later.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "report/report_config.hpp"
#include "report/report_kind.hpp"

namespace vemo::report {

inline constexpr std::size_t kPendingEntryLimit = 20;
// A pending report above this size is never sent: the events saved here are a few kilobytes.
inline constexpr std::size_t kPendingReportByteLimit = 1 << 20;

// Builds the event and stores it when reporting is on and the folder holds fewer than 20
// entries (of any name or kind). Never reports a failure: the report is then lost.
void save_pending_report(ReportKind kind, std::string_view message);

// The same against a given record.
void save_pending_report_in(const ReportConfig& config, ReportKind kind, std::string_view message);

// The next entry of the listing whose extension is exactly "json", or nothing at its end.
// Entries the listing cannot read are passed over.
std::optional<std::filesystem::path> next_pending_report(
    std::filesystem::directory_iterator& listing);

}  // namespace vemo::report
