#pragma once
// Plain threads with a chosen stack size. A Panic inside a thread runs the panic hook and ends
// that thread alone.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vemo {

struct ThreadOptions {
  std::size_t stack_size = 2 * 1024 * 1024;  // the run time's default thread stack
  std::string name;                          // shown by debuggers; cut to 15 bytes
};

// Starts a detached thread. The error is the system's text when the thread cannot be created.
Result<void> spawn_thread(std::function<void()> body, ThreadOptions options = {});

// Runs body on a new thread and waits for it. Outer error: the thread could not be created.
// Inner value: true when body returned, false when it panicked.
Result<bool> run_and_join(std::function<void()> body, ThreadOptions options);

// Same, carrying the body's value: nullopt when it panicked.
template <class T>
Result<std::optional<T>> run_and_join(std::function<T()> body, ThreadOptions options) {
  std::optional<T> value;
  auto ran = run_and_join(std::function<void()>([&] { value.emplace(body()); }), std::move(options));
  if (!ran) return fail(ran.error());
  if (!*ran) return std::optional<T>();
  return value;
}

}  // namespace vemo
