/*
 * Ends a start-up that cannot go on. It stores a StartFailed report and gives the sender up to
 * kFailedStartFlush to post it, then hands the dialog to the main thread. When that hand-off
 * fails, it writes the line to standard error and exits at once.
 */
#include "report/fail_start.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "framework/dialog.hpp"
#include "report/pending_reports.hpp"
#include "report/send_reports.hpp"

namespace vemo::report {

namespace {

[[noreturn]] void end_process() {
  // _Exit skips the atexit handlers and the stream flushing, so every output stream is flushed
  // first.
  std::fflush(nullptr);
  std::_Exit(kFailedStartExitStatus);
}

}  // namespace

void fail_start(const fw::AppHandle& app, const std::string& title, const std::string& detail,
                StopReaderServer stop_server) {
  // The report is stored before anything else, so the standard error path keeps it as well.
  save_pending_report(ReportKind::StartFailed, subst("{}: {}", title, detail));
  flush_pending_reports(kFailedStartFlush);
  const bool posted = app.run_on_main_thread(
      [app, title, detail, stop_server] { show_fatal_dialog(app, title, detail, stop_server); });
  if (posted) return;
  const std::string line = subst("{}: {}\n", title, detail);
  std::fwrite(line.data(), 1, line.size(), stderr);
  end_process();
}

void show_fatal_dialog(const fw::AppHandle& app, const std::string& title,
                       const std::string& detail, const StopReaderServer& stop_server) {
  fw::MessageDialog dialog;
  dialog.message = detail;
  dialog.title = title;
  dialog.kind = fw::MessageKind::info;
  fw::show_message(app, dialog);
  // The server is stopped only after the dialog has been dismissed.
  stop_server(app);
  end_process();
}

}  // namespace vemo::report
