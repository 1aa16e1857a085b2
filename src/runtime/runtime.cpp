/*
 * Runs every task on one io_context served by two to four worker threads, each of which marks
 * itself with a thread-local flag. Blocking work goes to a separate eight-thread pool, and its
 * result is posted back to the awaiting task's own executor. Cancellation is treated as an
 * ordinary end: an operation_aborted error is neither reported nor allowed to start a sleep.
 * Neither pool is ever destroyed.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace vemo::rt {

namespace {

// Set only by the workers; refuse_blocking_on_worker reads it to panic on blocking calls there.
thread_local bool worker_thread = false;

struct Runtime {
  asio::io_context io;
  // Keeps io.run() blocking while no work is queued, so idle workers wait instead of returning.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};

  Runtime() {
    const unsigned cores = std::thread::hardware_concurrency();
    // One core, or 0 when the count is unknown, gives 2 workers; 16 cores gives 4.
    const unsigned count = std::clamp(cores, 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      auto started = spawn_thread([this] { work(); }, ThreadOptions{.name = "vemo-worker"});
      if (!started) panic("could not start a run-time worker: " + started.error());
    }
  }

  void work() {
    worker_thread = true;
    // A handler that throws must not take the worker with it.
    for (;;) {
      // run() is entered again after a report, and the loop leaves only when run() returns
      // normally.
      try {
        io.run();
        return;
      } catch (...) {
        report_escaped_exception(std::current_exception());
      }
    }
  }
};

// Never destroyed: workers and detached tasks may outlive main.
Runtime& runtime() {
  static Runtime* instance = new Runtime();
  return *instance;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace

asio::any_io_executor executor() {
  return runtime().io.get_executor();
}

bool on_worker_thread() {
  return worker_thread;
}

Task<void> sleep_until(Clock::time_point when) {
  // A task already aborted ends here without arming a timer.
  co_await detail::throw_if_aborted();
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration duration) {
  return sleep_until(Clock::now() + duration);
}

namespace detail {

void refuse_blocking_on_worker(const char* what) {
  if (worker_thread) panic(std::string(what) + " was called on a worker thread of the run time");
}

// Only a system_error carrying operation_aborted counts; any other exception type is not an abort.
bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

Task<void> run_on_blocking_pool(std::move_only_function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&work](auto handler) {
        auto target = asio::get_associated_executor(handler);
        asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler),
                                     target = std::move(target)]() mutable {
          // A throw from `work` is caught on the pool thread and handed to the task's executor as
          // a value.
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(target, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable);
}

void report_task_failure(const std::exception_ptr& error) {
  // Aborts are expected ends, so they are dropped silently.
  if (error && !is_abort(error)) report_escaped_exception(error);
}

}  // namespace detail

}  // namespace vemo::rt
