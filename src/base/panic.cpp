/*
 * Keeps one process-wide panic hook behind a mutex, throws Panic with the caller's source
 * location, and turns any escaped exception into a hook call, optionally followed by an immediate
 * exit.
 */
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
  throw Panic(PanicInfo{std::move(message), where.file_name(), where.line(), where.column(), true});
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
    // The hook is copied out and run after the lock is released, so a hook that calls
    // replace_panic_hook does not deadlock on the mutex.
    hook = slot().hook;
  }
  // A hook that itself panics must not take the whole chain down with it.
  try {
    if (hook) hook(info);
  } catch (...) {
    // Falls back to the default printer, so the original panic is still reported.
    print_panic(info);
  }
}

void report_escaped_exception(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    run_panic_hook(p.info());
  } catch (const std::exception& e) {
    run_panic_hook(PanicInfo{std::string("uncaught exception: ") + e.what(), "", 0, 0, false});
  } catch (...) {
    run_panic_hook(PanicInfo{"uncaught exception of unknown type", "", 0, 0, false});
  }
}

void exit_on_escaped_exception(const std::exception_ptr& error) noexcept {
  report_escaped_exception(error);
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, so buffered output is flushed by hand
  // first.
  std::_Exit(kPanicExitStatus);
}

void run_or_exit_on_panic(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    exit_on_escaped_exception(std::current_exception());
  }
}

}  // namespace vemo
