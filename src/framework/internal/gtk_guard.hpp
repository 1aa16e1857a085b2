#pragma once
// No exception crosses a toolkit callback: a panic (or any other exception) in work the loop
// runs on the main thread runs the panic hook and ends the process with status 101.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/panic.hpp"

namespace vemo::fw::detail {

[[noreturn]] inline void end_on_escaped(const PanicInfo& info) {
  run_panic_hook(info);
  std::fflush(nullptr);
  std::_Exit(kPanicExitStatus);
}

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const Panic& p) {
    end_on_escaped(p.info());
  } catch (const std::exception& e) {
    end_on_escaped(PanicInfo{e.what(), __FILE__, __LINE__, 0});
  } catch (...) {
    end_on_escaped(PanicInfo{"an unknown exception reached the event loop", __FILE__, __LINE__, 0});
  }
}

}  // namespace vemo::fw::detail
