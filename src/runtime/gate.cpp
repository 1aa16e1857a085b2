/*
 * Implements a FIFO counting gate for coroutines and builds AsyncMutex (one permit) and Semaphore
 * (n permits) on it. acquire takes a permit at once when it can; otherwise it suspends and enqueue
 * files a Waiter under the mutex. release hands permits to the oldest waiters before adding any to
 * the pool, close wakes every waiter with false, and a cancelled waiter is removed and woken with
 * operation_aborted. Every completion runs after the lock is dropped and is posted to the waiter's
 * own executor. Guard and Permit each give back their one permit exactly once, when destroyed or
 * overwritten.
 */
#include <algorithm>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"

namespace vemo::rt::detail {

struct Gate::Waiter {
  virtual ~Waiter() = default;
  // Resumes the waiting task on its own executor; called once, outside the gate's lock.
  virtual void complete(std::error_code error, bool granted) = 0;
};

namespace {

template <class Handler>
struct WaiterFor final : Gate::Waiter, std::enable_shared_from_this<WaiterFor<Handler>> {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}

  void complete(std::error_code error, bool granted) override {
    auto target = asio::get_associated_executor(handler);
    // The posted lambda holds a shared_ptr to this waiter, so it outlives the gate's deque until
    // the handler has run.
    asio::post(target, [self = this->shared_from_this(), error, granted] {
      // The slot belongs to the task's executor: clear it there, before resuming.
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      std::move(self->handler)(error, granted);
    });
  }

  Handler handler;
};

}  // namespace

Gate::Gate(std::size_t permits) : permits_(permits) {}

Gate::~Gate() = default;

template <class Handler>
void Gate::enqueue(Handler handler) {
  auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
  {
    std::unique_lock lock(mutex_);
    // Checked again under the lock, since permits or a close may have come in since acquire's fast
    // path.
    if (closed_ || permits_ > 0) {
      const bool granted = !closed_;
      if (granted) --permits_;
      lock.unlock();
      waiter->complete({}, granted);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      // The slot holds the gate and the waiter; shared_from_this requires the Gate to be owned by
      // a shared_ptr, as AsyncMutex and Semaphore make it.
      slot.assign([self = shared_from_this(), waiter](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) self->cancel(waiter);
      });
    }
    waiters_.push_back(std::move(waiter));
  }
}

void Gate::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    // Already granted: the grant stands and the task unwinds holding it.
    if (it == waiters_.end()) return;
    waiters_.erase(it);
  }
  // With asio::use_awaitable the non-zero error code is raised as an exception in the awaiting
  // task.
  waiter->complete(asio::error::operation_aborted, false);
}

Task<bool> Gate::acquire() {
  {
    // Settled at once without suspending: no trip through the scheduler.
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    // A permit is taken here only when nobody waits, so a new caller cannot pass queued ones.
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return true;
    }
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::error_code, bool)>(
      [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
}

bool Gate::try_acquire() {
  std::lock_guard lock(mutex_);
  // Closed or empty gives false at once; this call never waits.
  if (closed_ || permits_ == 0) return false;
  --permits_;
  return true;
}

void Gate::release(std::size_t count) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    // Permits go straight to the oldest waiters, so no newcomer can overtake them.
    while (count > 0 && !waiters_.empty()) {
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      --count;
    }
    // E.g. release(3) with one waiter: that waiter is granted and permits_ grows by 2.
    permits_ += count;
  }
  for (auto& waiter : granted)
    waiter->complete({}, true);
}

void Gate::close() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Later acquire calls see closed_ and return false at once.
    closed_ = true;
    woken.swap(waiters_);
  }
  for (auto& waiter : woken)
    waiter->complete({}, false);
}

bool Gate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Gate::available() const {
  std::lock_guard lock(mutex_);
  // A closed gate reports none, whatever permits remain.
  return closed_ ? 0 : permits_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace vemo::rt::detail

namespace vemo::rt {

AsyncMutex::Guard::Guard(std::shared_ptr<detail::Gate> gate) : gate_(std::move(gate)) {}
AsyncMutex::Guard::Guard(Guard&& other) noexcept = default;
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    gate_ = std::move(other.gate_);
  }
  return *this;
}
AsyncMutex::Guard::~Guard() {
  unlock();
}
void AsyncMutex::Guard::unlock() {
  // exchange nulls gate_ first, so a second unlock or the destructor releases nothing more.
  if (gate_) std::exchange(gate_, nullptr)->release(1);
}

AsyncMutex::AsyncMutex() : gate_(std::make_shared<detail::Gate>(1)) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // The copy keeps the gate alive across the suspension even if the AsyncMutex goes away.
  auto gate = gate_;
  co_await gate->acquire();
  co_return Guard(std::move(gate));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!gate_->try_acquire()) return std::nullopt;
  return Guard(gate_);
}

std::size_t AsyncMutex::waiting() const {
  return gate_->waiting();
}

Semaphore::Permit::Permit(std::shared_ptr<detail::Gate> gate) : gate_(std::move(gate)) {}
Semaphore::Permit::Permit(Permit&& other) noexcept = default;
Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held before the move is given back before the other one is taken over.
    if (gate_) gate_->release(1);
    gate_ = std::move(other.gate_);
  }
  return *this;
}
Semaphore::Permit::~Permit() {
  if (gate_) gate_->release(1);
}

Semaphore::Semaphore(std::size_t permits) : gate_(std::make_shared<detail::Gate>(permits)) {}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  auto gate = gate_;
  // False means the gate was closed before a permit came.
  if (!co_await gate->acquire()) co_return std::nullopt;
  co_return Permit(std::move(gate));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!gate_->try_acquire()) return std::nullopt;
  return Permit(gate_);
}

void Semaphore::close() {
  gate_->close();
}
bool Semaphore::is_closed() const {
  return gate_->is_closed();
}
std::size_t Semaphore::available() const {
  return gate_->available();
}

}  // namespace vemo::rt
