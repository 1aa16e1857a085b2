#include "report/panic_report.hpp"

#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "report/pending_reports.hpp"

namespace vemo::report {

std::string panic_report_message(const PanicInfo& info) {
  const std::size_t cut = info.file.find_last_of("/\\");
  const std::string file = cut == std::string::npos ? info.file : info.file.substr(cut + 1);
  // A stray exception's description is ours, not a text the panic carried.
  return subst("{}:{}: ", file, info.line) + (info.message_is_payload ? info.message : "");
}

void report_panic(const PanicInfo& info, const PanicHook& previous) {
  // Storing may itself fail in any way; the previous hook must still run.
  try {
    save_pending_report(ReportKind::Panic, panic_report_message(info));
  } catch (...) {
  }
  if (previous) previous(info);
}

void install_report_panic_hook() {
  // The predecessor is known only once the swap has happened; a panic that reaches the new hook
  // meanwhile waits on the lock until it is recorded.
  struct Previous {
    std::mutex mutex;
    PanicHook hook;
  };
  auto previous = std::make_shared<Previous>();
  std::lock_guard lock(previous->mutex);
  previous->hook = replace_panic_hook([previous](const PanicInfo& info) {
    PanicHook chained;
    {
      std::lock_guard hook_lock(previous->mutex);
      chained = previous->hook;
    }
    report_panic(info, chained);
  });
}

}  // namespace vemo::report
