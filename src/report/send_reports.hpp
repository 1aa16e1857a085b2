#pragma once
// Sending runs: every stored report is posted as an envelope, one request at a time, each bounded
// by a 5-second client time-out. A report the service took (2xx) or will never take (4xx other
// than 429) is deleted; the others wait for a later run. Runs do not coordinate with each other.

#include <chrono>

#include "report/report_config.hpp"
#include "runtime/runtime.hpp"

namespace vemo::report {

// One run over the reports present when it lists the folder; nothing while reporting is off.
rt::Task<void> send_pending_reports();

// The same against a given record, which must outlive the run.
rt::Task<void> send_pending_reports_to(const ReportConfig& config);

// A run abandoned where it stands once `limit` has passed: the request in flight is dropped and
// its file kept.
rt::Task<void> send_report_with_deadline(std::chrono::seconds limit);

// Drives send_report_with_deadline from the calling plain thread, blocking it; returns at once
// while reporting is off. Must not be called on a worker of the run time (it panics there).
void flush_pending_reports(std::chrono::seconds limit);

}  // namespace vemo::report
