#include "direct/reply_budget.hpp"

// Who gets room, top-down. A reader that stops taking its replies keeps the answers it was about
// to be sent until those sends give up; each rule keeps such a reader from holding up another.
//
// 1. A charge of nothing takes nothing and counts nowhere, so a connection never holding bytes
//    never takes a place among the shares.
// 2. A small answer is charged to its connection's own allowance, at once, whatever the other
//    connections hold or wait for: a reader's book list, covers and positions never wait for
//    another reader. The allowance is bounded per connection; past it, small answers are charged
//    like the others.
// 3. Every other answer is charged to the shared budget, by turns. A connection's charges are
//    granted in the order it asked; the connections get one charge each in turn, and those that
//    hold nothing of the budget go first, so a newcomer's first answer comes before further
//    answers of readers already served. When the charge whose turn it is does not fit, the room
//    freed meanwhile is kept for it and the charges behind it wait: it waits only for replies
//    already going out, never for a stream of smaller charges taking the room as it frees.
// 4. A connection's first answer (it holds nothing else of the budget) fits when the budget has
//    room for it, whatever its share, so any answer up to the whole budget can be served. One
//    larger than the whole budget fits when nothing else at all is charged.
// 5. A connection that already holds answers fits only within its share and outside the reserve:
//    - its share is the budget divided among the connections holding or waiting for room, at
//      most half of it, so a stalled reader leaves room to the others. A connection at its share
//      is passed over rather than waited for: its own replies going out give it room again;
//    - the reserve, the last eighth of the budget, is kept for first answers, so that a newcomer
//      finds room beside readers that stall holding several answers.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vemo::direct {
namespace {

enum class Verdict { kGrant, kPassOver, kWait };

// a + b <= limit, without overflow.
bool fits(std::size_t a, std::size_t b, std::size_t limit) {
  return a <= limit && b <= limit - a;
}

}  // namespace

struct ReplyBudget::Tenant {
  struct Waiter {
    std::uint64_t id;
    std::size_t bytes;
    rt::Sender<Charge> grant;
  };

  // Guarded by the state's mutex.
  std::size_t small_held = 0;  // of its own allowance
  std::size_t held = 0;        // of the shared budget
  std::deque<Waiter> waiters;  // for the shared budget, in the order asked
  bool in_turns = false;       // holds or waits, and so is among those that share
};

struct ReplyBudget::State : std::enable_shared_from_this<State> {
  using Grants = std::vector<std::pair<rt::Sender<Charge>, Charge>>;

  State(std::size_t capacity, SmallAnswers small)
      : capacity(capacity), reserve(capacity / 8), small(small) {}

  // Everything below runs under the mutex.

  // Rule 2: whether a small charge of `from` bytes may become `to` within the allowance.
  bool small_fits(const Tenant& tenant, std::size_t from, std::size_t to) const {
    return to <= small.answer && fits(tenant.small_held - from, to, small.per_connection);
  }

  std::size_t share(const Tenant& tenant) const {
    const std::size_t sharing = turns.size() + (tenant.in_turns ? 0 : 1);
    return capacity / std::max<std::size_t>(sharing, 2);
  }

  // Rules 4 and 5: whether `tenant` may hold an answer of `bytes` of the shared budget, of which
  // it holds `own` already.
  Verdict judge(const Tenant& tenant, std::size_t own, std::size_t bytes) const {
    const std::size_t besides = tenant.held - own;  // its other answers
    const std::size_t others = charged - own;       // everything else charged
    if (besides == 0) {
      return others == 0 || fits(others, bytes, capacity) ? Verdict::kGrant : Verdict::kWait;
    }
    if (!fits(besides, bytes, share(tenant))) return Verdict::kPassOver;
    return fits(others, bytes, capacity - reserve) ? Verdict::kGrant : Verdict::kWait;
  }

  // Rule 3's order: the connections with charges waiting, those holding nothing first.
  std::vector<Tenant*> waiting_in_turn() const {
    std::vector<Tenant*> order;
    for (const bool holding : {false, true}) {
      for (const std::shared_ptr<Tenant>& tenant : turns) {
        if (!tenant->waiters.empty() && (tenant->held > 0) == holding)
          order.push_back(tenant.get());
      }
    }
    return order;
  }

  // Rule 3: whether a charge of `tenant`, which has none waiting, asked now would come behind
  // one that waits for room kept for it.
  bool turn_taken(const Tenant& tenant) const {
    for (const Tenant* waiting : waiting_in_turn()) {
      if (tenant.held == 0 && waiting->held > 0) return false;  // a newcomer goes first
      if (judge(*waiting, 0, waiting->waiters.front().bytes) == Verdict::kWait) return true;
    }
    return false;
  }

  // Whether `tenant` may take `bytes` of the shared budget now, for an answer holding `own`.
  bool may_take_now(const Tenant& tenant, std::size_t own, std::size_t bytes) const {
    return tenant.waiters.empty() && !turn_taken(tenant) &&
           judge(tenant, own, bytes) == Verdict::kGrant;
  }

  void join_turns(const std::shared_ptr<Tenant>& tenant) {
    if (tenant->in_turns) return;
    tenant->in_turns = true;
    turns.push_back(tenant);
  }

  void take(const std::shared_ptr<Tenant>& tenant, std::size_t bytes) {
    join_turns(tenant);
    tenant->held += bytes;
    charged += bytes;
  }

  void leave_turns_if_idle(Tenant& tenant) {
    if (!tenant.in_turns || tenant.held > 0 || !tenant.waiters.empty()) return;
    tenant.in_turns = false;
    std::erase_if(turns, [&](const std::shared_ptr<Tenant>& t) { return t.get() == &tenant; });
  }

  // Grants waiting charges in turn, as long as the one whose turn it is fits; a connection served
  // goes to the back.
  void grant_waiting(Grants& grants) {
    for (;;) {
      Tenant* next = nullptr;
      for (Tenant* waiting : waiting_in_turn()) {
        const Verdict verdict = judge(*waiting, 0, waiting->waiters.front().bytes);
        if (verdict == Verdict::kPassOver) continue;
        if (verdict == Verdict::kGrant) next = waiting;
        break;
      }
      if (!next) return;
      const auto at = std::ranges::find_if(
          turns, [&](const std::shared_ptr<Tenant>& tenant) { return tenant.get() == next; });
      const std::shared_ptr<Tenant> tenant = *at;
      turns.erase(at);
      turns.push_back(tenant);
      Tenant::Waiter waiter = std::move(tenant->waiters.front());
      tenant->waiters.pop_front();
      take(tenant, waiter.bytes);
      grants.emplace_back(std::move(waiter.grant),
                          Charge(shared_from_this(), tenant, waiter.bytes, false));
    }
  }

  // Outside the mutex. A grant whose waiter has gone is dropped, and its charge comes straight
  // back through give_back.
  static void send(Grants& grants) {
    for (auto& [grant, charge] : grants)
      grant.send(std::move(charge));
  }

  void give_back(const std::shared_ptr<Tenant>& tenant, std::size_t bytes, bool from_allowance) {
    Grants grants;
    {
      std::lock_guard lock(mutex);
      if (from_allowance) {
        tenant->small_held -= bytes;
        small_charged -= bytes;
        return;  // nothing waits for an allowance
      }
      tenant->held -= bytes;
      charged -= bytes;
      leave_turns_if_idle(*tenant);
      grant_waiting(grants);
    }
    send(grants);
  }

  // A waiter that stopped waiting before it was granted: the room kept for it goes on.
  void forget(const std::shared_ptr<Tenant>& tenant, std::uint64_t id) {
    Grants grants;
    {
      std::lock_guard lock(mutex);
      const auto erased = std::erase_if(
          tenant->waiters, [&](const Tenant::Waiter& waiter) { return waiter.id == id; });
      if (erased == 0) return;  // granted: the charge comes back with its channel
      leave_turns_if_idle(*tenant);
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
  const std::size_t reserve;
  const SmallAnswers small;
  std::mutex mutex;                           // guards what follows and every tenant's fields
  std::size_t charged = 0;                    // of the shared budget
  std::size_t small_charged = 0;              // of all allowances
  std::deque<std::shared_ptr<Tenant>> turns;  // the connections holding or waiting, in turn order
  std::uint64_t next_waiter = 0;
};

ReplyBudget::Charge::Charge(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant,
                            std::size_t bytes, bool small)
    : state_(std::move(state)), tenant_(std::move(tenant)), bytes_(bytes), small_(small) {}

ReplyBudget::Charge::Charge(Charge&& other) noexcept
    : state_(std::move(other.state_)),
      tenant_(std::move(other.tenant_)),
      bytes_(std::exchange(other.bytes_, 0)),
      small_(other.small_) {}

ReplyBudget::Charge& ReplyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    tenant_ = std::move(other.tenant_);
    bytes_ = std::exchange(other.bytes_, 0);
    small_ = other.small_;
  }
  return *this;
}

ReplyBudget::Charge::~Charge() {
  release();
}

void ReplyBudget::Charge::release() {
  if (state_ && bytes_ > 0) state_->give_back(tenant_, bytes_, small_);
  state_.reset();
  tenant_.reset();
  bytes_ = 0;
  small_ = false;
}

bool ReplyBudget::Charge::try_grow(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!state_) return false;
  State& state = *state_;
  Tenant& tenant = *tenant_;
  std::lock_guard lock(state.mutex);
  const std::size_t in_allowance = small_ ? bytes_ : 0;
  if ((small_ || bytes_ == 0) && state.small_fits(tenant, in_allowance, bytes)) {
    tenant.small_held += bytes - in_allowance;
    state.small_charged += bytes - in_allowance;
    bytes_ = bytes;
    small_ = true;
    return true;
  }
  // An answer outgrowing its allowance moves to the shared budget whole.
  const std::size_t own = small_ ? 0 : bytes_;
  if (!state.may_take_now(tenant, own, bytes)) return false;
  state.take(tenant_, bytes - own);
  tenant.small_held -= in_allowance;
  state.small_charged -= in_allowance;
  bytes_ = bytes;
  small_ = false;
  return true;
}

ReplyBudget::Share::Share(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant)
    : state_(std::move(state)), tenant_(std::move(tenant)) {}

ReplyBudget::Charge ReplyBudget::Share::empty_charge() const {
  return Charge(state_, tenant_, 0, false);
}

rt::Task<ReplyBudget::Charge> ReplyBudget::Share::charge(std::size_t bytes) const {
  if (bytes == 0) co_return empty_charge();
  const std::shared_ptr<State> state = state_;
  const std::shared_ptr<Tenant> tenant = tenant_;
  // No structured binding: GCC 12 miscompiles them in coroutines.
  std::pair<rt::Sender<Charge>, rt::Receiver<Charge>> channel = rt::make_channel<Charge>();
  std::uint64_t id = 0;
  bool small = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->small_fits(*tenant, 0, bytes)) {
      tenant->small_held += bytes;
      state->small_charged += bytes;
      small = true;
    } else if (state->may_take_now(*tenant, 0, bytes)) {
      state->take(tenant, bytes);
    } else {
      id = ++state->next_waiter;
      state->join_turns(tenant);
      tenant->waiters.push_back({id, bytes, std::move(channel.first)});
    }
  }
  if (id == 0) co_return Charge(state, tenant, bytes, small);
  State::Waiting waiting{state, tenant, id};
  // The state keeps the sender until it grants, so the wait ends only with a charge.
  std::optional<Charge> charge = co_await channel.second.receive();
  waiting.granted = true;
  co_return std::move(charge).value_or(Charge());
}

std::size_t ReplyBudget::Share::held() const {
  std::lock_guard lock(state_->mutex);
  return tenant_->held + tenant_->small_held;
}

ReplyBudget::ReplyBudget(std::size_t capacity, SmallAnswers small)
    : state_(std::make_shared<State>(capacity, small)) {}

ReplyBudget::Share ReplyBudget::share() const {
  return Share(state_, std::make_shared<Tenant>());
}

std::size_t ReplyBudget::charged() const {
  std::lock_guard lock(state_->mutex);
  return state_->charged + state_->small_charged;
}

const std::shared_ptr<ReplyBudget>& application_reply_budget() {
  static const std::shared_ptr<ReplyBudget> budget =
      std::make_shared<ReplyBudget>(kReplyBudgetBytes);
  return budget;
}

}  // namespace vemo::direct
