#include "direct/reply_budget.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vemo::direct {

struct ReplyBudget::State : std::enable_shared_from_this<State> {
  struct Waiter {
    std::size_t bytes;
    rt::Sender<Charge> grant;
  };

  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Under the mutex. Alone, even more than the whole budget fits.
  bool fits(std::size_t extra, std::size_t own) const {
    return charged + extra <= capacity || charged == own;
  }

  // Hands freed room to the waiters at the front that now fit. A grant whose waiter has gone is
  // dropped, and its charge comes straight back through here.
  void give_back(std::size_t bytes) {
    std::vector<std::pair<rt::Sender<Charge>, Charge>> grants;
    {
      std::lock_guard lock(mutex);
      charged -= bytes;
      while (!waiters.empty() && fits(waiters.front().bytes, 0)) {
        Waiter& next = waiters.front();
        charged += next.bytes;
        grants.emplace_back(std::move(next.grant), Charge(shared_from_this(), next.bytes));
        waiters.pop_front();
      }
    }
    for (auto& [grant, charge] : grants)
      grant.send(std::move(charge));
  }

  const std::size_t capacity;
  std::mutex mutex;  // guards what follows
  std::size_t charged = 0;
  std::deque<Waiter> waiters;
};

ReplyBudget::Charge::Charge(std::shared_ptr<State> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

ReplyBudget::Charge::Charge(Charge&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ReplyBudget::Charge::~Charge() {
  release();
}

void ReplyBudget::Charge::release() {
  if (state_ && bytes_ > 0) state_->give_back(bytes_);
  state_.reset();
  bytes_ = 0;
}

bool ReplyBudget::Charge::try_grow(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || !state_->fits(bytes - bytes_, bytes_)) return false;
  state_->charged += bytes - bytes_;
  bytes_ = bytes;
  return true;
}

ReplyBudget::ReplyBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

ReplyBudget::Charge ReplyBudget::empty_charge() const {
  return Charge(state_, 0);
}

rt::Task<ReplyBudget::Charge> ReplyBudget::charge(std::size_t bytes) const {
  const std::shared_ptr<State> state = state_;
  // No structured binding: GCC 12 miscompiles them in coroutines.
  std::pair<rt::Sender<Charge>, rt::Receiver<Charge>> channel = rt::make_channel<Charge>();
  bool granted = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->fits(bytes, 0)) {
      state->charged += bytes;
      granted = true;
    } else {
      state->waiters.push_back({bytes, std::move(channel.first)});
    }
  }
  if (granted) co_return Charge(state, bytes);
  // The state keeps the sender until it grants, so the wait ends only with a charge.
  std::optional<Charge> charge = co_await channel.second.receive();
  co_return std::move(charge).value_or(Charge());
}

std::size_t ReplyBudget::charged() const {
  std::lock_guard lock(state_->mutex);
  return state_->charged;
}

const std::shared_ptr<ReplyBudget>& application_reply_budget() {
  static const std::shared_ptr<ReplyBudget> budget =
      std::make_shared<ReplyBudget>(kReplyBudgetBytes);
  return budget;
}

}  // namespace vemo::direct
