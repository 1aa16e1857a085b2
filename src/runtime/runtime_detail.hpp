#pragma once
// Template machinery behind runtime.hpp; include runtime.hpp instead.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <tuple>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace vemo::rt::detail {

// Permits and an ordered queue of waiting tasks: the core of the mutex, the semaphore, the
// channel and task joining. Thread-safe.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(std::size_t permits);
  ~Gate();
  // True when a permit was taken; false once the gate is closed.
  Task<bool> acquire();
  bool try_acquire();
  void release(std::size_t count = 1);
  // Wakes every waiter with false; later acquires give false at once.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

  struct Waiter;

 private:
  template <class Handler>
  void enqueue(Handler handler);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The run-time side of one spawned task: its strand, its abort signal and its end.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  ~TaskCore();
  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  void abort();
  bool is_finished() const;
  bool is_current() const;
  // Called once, on the task's strand, with what escaped the task.
  void finish(std::exception_ptr error);
  Task<void> wait();
  // Blocks until the end or the deadline; true when the task has ended.
  bool wait_until(std::optional<Clock::time_point> deadline);

 private:
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  std::shared_ptr<Gate> done_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
};

template <class T>
struct JoinState {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  std::shared_ptr<TaskCore> core = std::make_shared<TaskCore>();
  Stored value{};  // written by the task before it finishes, read after

  // A value that cannot be copied goes to the first one who asks.
  Outcome<T> outcome() {
    if constexpr (std::is_copy_constructible_v<Stored>) {
      return value;
    } else {
      return std::move(value);
    }
  }
};

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->value = true;
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// Panics when called on a worker thread.
void refuse_blocking_on_worker(const char* what);

Task<void> run_on_blocking_pool(std::move_only_function<void()> work);

// Throws operation_aborted when the awaiting task has been aborted.
Task<void> throw_if_aborted();

bool is_abort(const std::exception_ptr& error);

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Gate> items = std::make_shared<Gate>(0);
};

struct Access {
  template <class T>
  static JoinHandle<T> make_handle(std::shared_ptr<JoinState<T>> state) {
    JoinHandle<T> handle;
    handle.state_ = std::move(state);
    return handle;
  }
  template <class T>
  static const std::shared_ptr<JoinState<T>>& state(const JoinHandle<T>& handle) {
    return handle.state_;
  }
  template <class T>
  static std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ChannelState<T>>();
    Sender<T> sender;
    sender.state_ = state;
    Receiver<T> receiver;
    receiver.state_ = std::move(state);
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace vemo::rt::detail

namespace vemo::rt {

template <class T>
void JoinHandle<T>::abort() const {
  if (state_) state_->core->abort();
}

template <class T>
bool JoinHandle<T>::is_finished() const {
  return !state_ || state_->core->is_finished();
}

template <class T>
bool JoinHandle<T>::is_current() const {
  return state_ && state_->core->is_current();
}

template <class T>
Task<Outcome<T>> JoinHandle<T>::join() const {
  auto state = state_;
  co_await state->core->wait();
  co_return state->outcome();
}

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto core = state->core;
  asio::co_spawn(core->executor(), detail::run_into(std::move(task), state),
                 asio::bind_cancellation_slot(
                     core->slot(), [core](std::exception_ptr error) { core->finish(error); }));
  return detail::Access::make_handle(std::move(state));
}

template <class F>
requires std::is_invocable_v<F&>
auto spawn(F make_task) {
  using T = typename std::invoke_result_t<F&>::value_type;
  // GCC 12 destroys the parameter twice after "co_return" of a void expression: the void case
  // awaits in a statement of its own.
  if constexpr (std::is_void_v<T>) {
    return spawn<T>([](F f) -> Task<T> { co_await f(); }(std::move(make_task)));
  } else {
    return spawn<T>([](F f) -> Task<T> { co_return co_await f(); }(std::move(make_task)));
  }
}

template <class T>
Outcome<T> block_on(Task<T> task, std::optional<Clock::time_point> deadline) {
  detail::refuse_blocking_on_worker("block_on");
  auto handle = spawn(std::move(task));
  const auto& state = detail::Access::state(handle);
  if (!state->core->wait_until(deadline)) {
    state->core->abort();
    state->core->wait_until(std::nullopt);
    return Outcome<T>{};
  }
  return state->outcome();
}

template <class T>
Outcome<T> block_on(Task<T> task, Clock::duration timeout) {
  return block_on(std::move(task), std::optional<Clock::time_point>(Clock::now() + timeout));
}

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_blocking_pool(std::move(fn));
  } else {
    // The task waits for fn even when aborted, so fn may write into this frame.
    std::optional<R> result;
    co_await detail::run_on_blocking_pool([&result, &fn] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

template <class T>
Task<Outcome<T>> with_deadline(Task<T> task, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::JoinState<T>>();
  asio::steady_timer timer(ex, deadline);
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::run_into(std::move(task), state),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (task_error && !detail::is_abort(task_error)) std::rethrow_exception(task_error);
  co_await detail::throw_if_aborted();
  if (order[0] == 0) co_return state->outcome();
  co_return Outcome<T>{};
}

template <class T>
Task<Outcome<T>> with_timeout(Task<T> task, Clock::duration limit) {
  return with_deadline(std::move(task), Clock::now() + limit);
}

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) {
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    Sender old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->items->close();
}

template <class T>
bool Sender<T>::send(T value) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
  }
  state_->items->release(1);
  return true;
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  if (!state_) return;
  std::deque<T> dropped;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  dropped.swap(state_->queue);
}

template <class T>
Task<std::optional<T>> Receiver<T>::receive() {
  auto state = state_;
  // One permit per queued value; once closed, whatever is still queued is handed out.
  co_await state->items->acquire();
  std::lock_guard lock(state->mutex);
  if (state->queue.empty()) co_return std::nullopt;
  std::optional<T> value(std::move(state->queue.front()));
  state->queue.pop_front();
  co_return value;
}

template <class T>
std::optional<T> Receiver<T>::try_receive() {
  if (!state_->items->try_acquire() && !state_->items->is_closed()) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  std::optional<T> value(std::move(state_->queue.front()));
  state_->queue.pop_front();
  return value;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  return detail::Access::make_channel<T>();
}

}  // namespace vemo::rt
