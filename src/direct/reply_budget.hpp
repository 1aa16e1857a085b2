#pragma once
// The room the whole application gives the reading server's answers that remote readers wait
// for: a read is charged for its answer's bytes from their arrival until its reply has been
// sent, and a read that does not fit waits for room instead of failing. Thread-safe.
//
// Each connection charges through a share of its own, so that no reader holds up another:
// - a connection holds at most its fair share: the budget divided among the connections that
//   hold or wait for room, and never more than half of it while holding several answers, so a
//   reader that stops taking its replies leaves room for the others;
// - one answer larger than that share is granted to a connection holding nothing else, when it
//   fits and no other connection waits (or, larger than the whole budget, when nothing else at
//   all is charged), so every answer can be served;
// - a connection's charges wait behind its own earlier ones only; room freed goes to the
//   waiting connections in turn, one charge each.

#include <cstddef>
#include <memory>

#include "runtime/runtime.hpp"

namespace vemo::direct {

// The application's budget: as large as the largest answer passed on (kMaxAnswerBytes), so any
// one answer fits.
inline constexpr std::size_t kReplyBudgetBytes = 512u << 20;

class ReplyBudget {
  struct State;
  struct Tenant;

 public:
  // Bytes charged to a share; they go back when the charge is destroyed.
  class Charge {
   public:
    Charge() = default;  // charged to no budget; cannot grow
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();

    std::size_t bytes() const { return bytes_; }
    // Raises the charge to `bytes` without waiting. False, leaving it as it was, when that is
    // not granted now, or when charges of its own connection wait (they come first).
    bool try_grow(std::size_t bytes);

   private:
    friend class ReplyBudget;
    Charge(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant, std::size_t bytes);
    void release();
    std::shared_ptr<State> state_;
    std::shared_ptr<Tenant> tenant_;
    std::size_t bytes_ = 0;
  };

  // One connection's part of the budget. Copies are the same share.
  class Share {
   public:
    // A charge of nothing yet, to grow with try_grow.
    Charge empty_charge() const;
    // Waits until `bytes` are granted; this share's charges are granted in the order asked.
    rt::Task<Charge> charge(std::size_t bytes) const;
    // What this share holds now.
    std::size_t held() const;

   private:
    friend class ReplyBudget;
    Share(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant);
    std::shared_ptr<State> state_;
    std::shared_ptr<Tenant> tenant_;
  };

  explicit ReplyBudget(std::size_t capacity);

  // A share for a new connection.
  Share share() const;
  std::size_t charged() const;

 private:
  std::shared_ptr<State> state_;
};

// The one budget of this process, shared by every connection.
const std::shared_ptr<ReplyBudget>& application_reply_budget();

}  // namespace vemo::direct
