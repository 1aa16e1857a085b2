#pragma once
// One error report as an event of the error-report service: identifier, time, release,
// environment, tags, the OS context and one exception whose value is the scrubbed message.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/report_config.hpp"
#include "report/report_kind.hpp"

namespace vemo::report {

// What the event takes from this moment and this machine.
struct EventFacts {
  double timestamp = 0.0;  // seconds since the epoch with their fraction
  std::string event_id;    // 32 lower-case hex digits
  std::string chip;        // "apple" or "x86"
};

// The event for a kind and a message, with the facts read now: the wall clock, 16 bytes of
// /dev/urandom (or the clock and the process id when it cannot be read) and sysctl's answer.
// Reporting must be on. Never fails.
nlohmann::json build_report_event(ReportKind kind, std::string_view message);
nlohmann::json build_report_event(const ReportConfig& config, ReportKind kind,
                                  std::string_view message);

nlohmann::json make_report_event(const ReportConfig& config, ReportKind kind,
                                 std::string_view message, const EventFacts& facts);

// The current wall-clock time as the timestamp counts it; 0.0 before the epoch.
double report_timestamp();

// 32 lower-case hex digits: 16 bytes of `random_source`, or the clock's nanoseconds exclusive-or
// the process id when it cannot give them.
std::string make_event_id(const char* random_source = "/dev/urandom");

// "apple" when sysctl.proc_translated reads "1" (the process runs translated), else "x86";
// nothing captured (the program could not run) gives "x86".
std::string chip_from_sysctl_output(const std::optional<std::string>& output);

// The event written compactly: keys in byte order, no blanks, standard string escaping, the
// timestamp in its shortest round-trip form with a fraction part ("1700000000.0").
std::string serialize_report_event(const nlohmann::json& event);

}  // namespace vemo::report
