#pragma once
// The async run time: one shared io_context run by a few worker threads (started on first use),
// tasks as C++20 coroutines, a pool for blocking work, and the waiting primitives tasks share.
//
// Tasks: `spawn` runs a task detached on its own strand; its JoinHandle can abort it, tell whether
// it has finished, or await its end. Dropping the handle lets the task run on. A Panic (or any
// other exception) escaping a task runs the panic hook and ends that task alone.
//
// Abort: the task ends at the await it is suspended in, or at its next await, with an
// operation_aborted error that unwinds it; a task must let that error pass. Every waiting
// operation of this layer (sleeps, locks, permits, channels, HTTP requests) honours it at once,
// except run_blocking, whose function always runs to its end first.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vemo::rt {

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// What a task's end gives: its value, or nothing when it panicked or was aborted. For a task
// without a value: whether it ran to its end.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The shared run time's executor; the first call starts the workers.
asio::any_io_executor executor();

// Whether the calling thread is one of the run time's workers.
bool on_worker_thread();

namespace detail {
class Gate;
class TaskCore;
template <class T>
struct JoinState;
template <class T>
struct ChannelState;
struct Access;
}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // Asks the task to stop and returns at once. Harmless once the task has finished.
  void abort() const;
  bool is_finished() const;
  // Whether the caller is this task's own code, running now.
  bool is_current() const;
  // Waits until the task has ended, however it ended.
  Task<Outcome<T>> join() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Runs a task detached. The callable form keeps the callable (and what it captured) alive until
// the task ends: use it for lambdas.
template <class T>
JoinHandle<T> spawn(Task<T> task);
template <class F>
requires std::is_invocable_v<F&>
auto spawn(F make_task);

// Drives a task to its end from a plain thread, which blocks meanwhile. When the deadline passes
// first, the task is aborted, block_on waits until it has unwound (at once for tasks that await
// only this layer's operations) and gives nothing. On a worker thread it panics instead.
template <class T>
Outcome<T> block_on(Task<T> task, std::optional<Clock::time_point> deadline = std::nullopt);
template <class T>
Outcome<T> block_on(Task<T> task, Clock::duration timeout);

// Runs fn on the blocking pool (a thread pool of its own) and resumes the task with its result;
// an exception from fn is rethrown in the task. fn runs to its end even if the task is aborted.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn);

Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point when);

// Runs a task with a time limit: its outcome, or nothing when the limit passes first (the task
// is then aborted and awaited). A Panic in the task passes through.
template <class T>
Task<Outcome<T>> with_deadline(Task<T> task, Clock::time_point deadline);
template <class T>
Task<Outcome<T>> with_timeout(Task<T> task, Clock::duration limit);

// A lock that tasks await instead of blocking a worker. One holder at a time; waiters get it in
// the order they asked. The guard unlocks when it is destroyed (or by unlock()).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::Gate> gate);
    std::shared_ptr<detail::Gate> gate_;
  };

  AsyncMutex();
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // How many tasks wait for it at this moment.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::Gate> gate_;
};

// A counting semaphore. Waiters are served in order. Closing it wakes every waiter with nothing
// and refuses every later acquire. A permit goes back when it is destroyed.
class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::Gate> gate);
    std::shared_ptr<detail::Gate> gate_;
  };

  explicit Semaphore(std::size_t permits);
  Task<std::optional<Permit>> acquire();
  std::optional<Permit> try_acquire();
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::Gate> gate_;
};

// An unbounded channel from any number of senders to one receiver. Sending never blocks and works
// from any thread; a send after the receiver has gone drops the value and gives false. When the
// last sender is gone the channel is closed: receive gives what is still queued, then nothing.
template <class T>
class Sender {
 public:
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();
  bool send(T value) const;

 private:
  friend struct detail::Access;
  Sender() = default;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  ~Receiver();
  Task<std::optional<T>> receive();
  std::optional<T> try_receive();

 private:
  friend struct detail::Access;
  Receiver() = default;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

}  // namespace vemo::rt

#include "runtime/runtime_detail.hpp"
