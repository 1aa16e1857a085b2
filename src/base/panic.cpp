#include "base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vemo {

namespace {

void print_panic(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %s:%u:%u:\n%s\n", info.file.c_str(), info.line, info.column,
               info.message.c_str());
  std::fflush(stderr);
}

struct HookSlot {
  std::mutex mutex;
  PanicHook hook = print_panic;
};

HookSlot& slot() {
  static HookSlot instance;
  return instance;
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(PanicInfo{std::move(message), where.file_name(), where.line(), where.column()});
}

PanicHook replace_panic_hook(PanicHook hook) {
  std::lock_guard lock(slot().mutex);
  std::swap(slot().hook, hook);
  return hook;
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(slot().mutex);
    hook = slot().hook;
  }
  // A hook that itself panics must not take the whole chain down with it.
  try {
    if (hook) hook(info);
  } catch (...) {
    print_panic(info);
  }
}

void run_or_exit_on_panic(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const Panic& p) {
    run_panic_hook(p.info());
    std::fflush(nullptr);
    std::_Exit(kPanicExitStatus);
  }
}

}  // namespace vemo
