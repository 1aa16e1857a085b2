#pragma once
// No exception crosses a toolkit callback: a panic (or any other exception) in work the loop
// runs on the main thread runs the panic hook and ends the process with status 101.

#include <exception>
#include <utility>

#include "base/panic.hpp"

namespace vemo::fw::detail {

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    exit_on_escaped_exception(std::current_exception());
  }
}

}  // namespace vemo::fw::detail
