#include "direct/reply_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vemo::direct {

struct ReplyBudget::Tenant {
  struct Waiter {
    std::uint64_t id;
    std::size_t bytes;
    rt::Sender<Charge> grant;
  };

  // Guarded by the state's mutex.
  std::size_t held = 0;
  std::deque<Waiter> waiters;
  bool active = false;  // holds or waits, and so is in the state's turn order
};

struct ReplyBudget::State : std::enable_shared_from_this<State> {
  using Grants = std::vector<std::pair<rt::Sender<Charge>, Charge>>;

  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Everything below runs under the mutex.

  std::size_t fair_share(const Tenant& tenant) const {
    const std::size_t sharing = active.size() + (tenant.active ? 0 : 1);
    return capacity / std::max<std::size_t>(sharing, 2);
  }

  bool others_wait(const Tenant& tenant) const {
    return std::ranges::any_of(active, [&](const std::shared_ptr<Tenant>& other) {
      return other.get() != &tenant && !other->waiters.empty();
    });
  }

  // Whether `tenant` may add `extra` bytes to a charge of `own` bytes.
  bool may_take(const Tenant& tenant, std::size_t extra, std::size_t own) const {
    // Alone in the whole budget, even more than all of it: any answer can be served.
    if (charged == own) return true;
    if (charged >= capacity || extra > capacity - charged) return false;
    if (tenant.held + extra <= fair_share(tenant)) return true;
    // Past its share with one answer only, and only while no other connection waits for room.
    return tenant.held == own && !others_wait(tenant);
  }

  void take(const std::shared_ptr<Tenant>& tenant, std::size_t bytes) {
    if (!tenant->active) {
      tenant->active = true;
      active.push_back(tenant);
    }
    tenant->held += bytes;
    charged += bytes;
  }

  void leave_if_idle(Tenant& tenant) {
    if (!tenant.active || tenant.held > 0 || !tenant.waiters.empty()) return;
    tenant.active = false;
    std::erase_if(active, [&](const std::shared_ptr<Tenant>& t) { return t.get() == &tenant; });
  }

  // Grants what now may be taken, one waiting charge per connection in turn: a connection served
  // goes to the back.
  void grant_waiting(Grants& grants) {
    for (;;) {
      const auto next = std::ranges::find_if(active, [&](const std::shared_ptr<Tenant>& tenant) {
        return !tenant->waiters.empty() && may_take(*tenant, tenant->waiters.front().bytes, 0);
      });
      if (next == active.end()) return;
      const std::shared_ptr<Tenant> tenant = *next;
      active.erase(next);
      active.push_back(tenant);
      Tenant::Waiter waiter = std::move(tenant->waiters.front());
      tenant->waiters.pop_front();
      take(tenant, waiter.bytes);
      grants.emplace_back(std::move(waiter.grant),
                          Charge(shared_from_this(), tenant, waiter.bytes));
    }
  }

  // Outside the mutex. A grant whose waiter has gone is dropped, and its charge comes straight
  // back through give_back.
  static void send(Grants& grants) {
    for (auto& [grant, charge] : grants)
      grant.send(std::move(charge));
  }

  void give_back(const std::shared_ptr<Tenant>& tenant, std::size_t bytes) {
    Grants grants;
    {
      std::lock_guard lock(mutex);
      tenant->held -= bytes;
      charged -= bytes;
      leave_if_idle(*tenant);
      grant_waiting(grants);
    }
    send(grants);
  }

  // A waiter that stopped waiting before it was granted.
  void forget(const std::shared_ptr<Tenant>& tenant, std::uint64_t id) {
    Grants grants;
    {
      std::lock_guard lock(mutex);
      const auto erased = std::erase_if(
          tenant->waiters, [&](const Tenant::Waiter& waiter) { return waiter.id == id; });
      if (erased == 0) return;  // granted: the charge comes back with its channel
      leave_if_idle(*tenant);
      grant_waiting(grants);
    }
    send(grants);
  }

  // Takes a waiter out of its queue when its wait ends without the grant (its task was aborted).
  struct Waiting {
    std::shared_ptr<State> state;
    std::shared_ptr<Tenant> tenant;
    std::uint64_t id;
    bool granted = false;
    ~Waiting() {
      if (!granted) state->forget(tenant, id);
    }
  };

  const std::size_t capacity;
  std::mutex mutex;  // guards what follows and every tenant's fields
  std::size_t charged = 0;
  std::deque<std::shared_ptr<Tenant>> active;
  std::uint64_t next_waiter = 0;
};

ReplyBudget::Charge::Charge(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant,
                            std::size_t bytes)
    : state_(std::move(state)), tenant_(std::move(tenant)), bytes_(bytes) {}

ReplyBudget::Charge::Charge(Charge&& other) noexcept
    : state_(std::move(other.state_)),
      tenant_(std::move(other.tenant_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    tenant_ = std::move(other.tenant_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ReplyBudget::Charge::~Charge() {
  release();
}

void ReplyBudget::Charge::release() {
  if (state_ && bytes_ > 0) state_->give_back(tenant_, bytes_);
  state_.reset();
  tenant_.reset();
  bytes_ = 0;
}

bool ReplyBudget::Charge::try_grow(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!tenant_->waiters.empty() || !state_->may_take(*tenant_, bytes - bytes_, bytes_))
    return false;
  state_->take(tenant_, bytes - bytes_);
  bytes_ = bytes;
  return true;
}

ReplyBudget::Share::Share(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant)
    : state_(std::move(state)), tenant_(std::move(tenant)) {}

ReplyBudget::Charge ReplyBudget::Share::empty_charge() const {
  return Charge(state_, tenant_, 0);
}

rt::Task<ReplyBudget::Charge> ReplyBudget::Share::charge(std::size_t bytes) const {
  const std::shared_ptr<State> state = state_;
  const std::shared_ptr<Tenant> tenant = tenant_;
  // No structured binding: GCC 12 miscompiles them in coroutines.
  std::pair<rt::Sender<Charge>, rt::Receiver<Charge>> channel = rt::make_channel<Charge>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    if (tenant->waiters.empty() && state->may_take(*tenant, bytes, 0)) {
      state->take(tenant, bytes);
    } else {
      id = ++state->next_waiter;
      state->take(tenant, 0);  // waiting makes it one of those that share
      tenant->waiters.push_back({id, bytes, std::move(channel.first)});
    }
  }
  if (id == 0) co_return Charge(state, tenant, bytes);
  State::Waiting waiting{state, tenant, id};
  // The state keeps the sender until it grants, so the wait ends only with a charge.
  std::optional<Charge> charge = co_await channel.second.receive();
  waiting.granted = true;
  co_return std::move(charge).value_or(Charge());
}

std::size_t ReplyBudget::Share::held() const {
  std::lock_guard lock(state_->mutex);
  return tenant_->held;
}

ReplyBudget::ReplyBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

ReplyBudget::Share ReplyBudget::share() const {
  return Share(state_, std::make_shared<Tenant>());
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
