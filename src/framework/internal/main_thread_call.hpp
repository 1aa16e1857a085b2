#pragma once
// Running a function on the main thread and waiting for its value.

#include <future>
#include <memory>
#include <type_traits>

#include "base/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/internal/app_core.hpp"

namespace vemo::fw::detail {

inline constexpr const char* kLoopGone = "the event loop is gone";

// On the main thread the function runs at once; elsewhere the caller waits until the loop has
// run it. Fails when the loop is gone before the function ran.
template <class F>
auto call_on_main(AppCore& core, F fn) -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if (AppHandle::on_main_thread()) {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Only the job holds the promise: a job dropped unrun breaks it, which wakes the caller.
  const bool posted = core.post([promise = std::move(promise), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return fail(kLoopGone);
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return fail(kLoopGone);  // the job was dropped unrun
  }
}

}  // namespace vemo::fw::detail
