#pragma once
// Broken invariants. `panic` throws `Panic`; every thread entry and task boundary catches it,
// runs the panic hook chain and ends only that thread or task. On the main thread outside the
// event loop it ends the process with status 101.

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace vemo {

struct PanicInfo {
  std::string message;
  std::string file;  // source file as the compiler names it; empty when unknown
  unsigned line = 0;
  unsigned column = 0;
  // False when `message` only describes a stray exception that carried no panic text of its own;
  // the hook may print it, but a report must not pass it off as the panic's text.
  bool message_is_payload = true;
};

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info) : info_(std::move(info)) {}
  const PanicInfo& info() const noexcept { return info_; }
  const char* what() const noexcept override { return info_.message.c_str(); }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs a new hook and returns the one it replaces, so the new hook can chain to it.
// The initial hook prints "panicked at {file}:{line}:{column}:\n{message}" to standard error.
PanicHook replace_panic_hook(PanicHook hook);

// Runs the installed hook; called by the code that catches a Panic.
void run_panic_hook(const PanicInfo& info);

// Runs the hook for an exception that escaped a thread or task: a Panic as it is, any other
// exception as a panic that names it (with no location and message_is_payload false), so a
// stray exception ends only its thread or task too.
void report_escaped_exception(const std::exception_ptr& error) noexcept;

// The status with which a panic outside any thread or task boundary ends the process.
inline constexpr int kPanicExitStatus = 101;

// Reports the exception as above, then ends the process with status 101.
[[noreturn]] void exit_on_escaped_exception(const std::exception_ptr& error) noexcept;

// Runs body; a Panic (or any exception) escaping it runs the hook and ends the process with
// status 101. For the main thread, where no boundary may swallow a panic.
void run_or_exit_on_panic(const std::function<void()>& body) noexcept;

}  // namespace vemo
