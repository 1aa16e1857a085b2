#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace vemo::rt::detail {

void report_task_failure(const std::exception_ptr& error);

TaskCore::TaskCore()
    : executor_(asio::make_strand(rt::executor())), done_(std::make_shared<Gate>(0)) {}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  if (is_finished()) return;
  // The signal belongs to the task's strand: emit it there, never beside the running task.
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_current() const {
  // The task runs only on its strand, so its code is on the stack exactly when the strand is.
  const auto* strand = executor_.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskCore::finish(std::exception_ptr error) {
  report_task_failure(error);
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ended_.notify_all();
  done_->close();
}

Task<void> TaskCore::wait() {
  co_await done_->acquire();
}

bool TaskCore::wait_until(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (!deadline) {
    ended_.wait(lock, [this] { return finished_; });
    return true;
  }
  return ended_.wait_until(lock, *deadline, [this] { return finished_; });
}

}  // namespace vemo::rt::detail
