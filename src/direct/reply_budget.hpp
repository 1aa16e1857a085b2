#pragma once
// The room the whole application gives the reading server's answers that remote readers wait
// for: a read is charged for its answer's bytes from their arrival until its reply has been
// sent, and a read that does not fit waits for room instead of failing. Thread-safe.

#include <cstddef>
#include <memory>

#include "runtime/runtime.hpp"

namespace vemo::direct {

// The application's budget: as large as the largest answer passed on (kMaxAnswerBytes), so any
// one answer fits.
inline constexpr std::size_t kReplyBudgetBytes = 512u << 20;

class ReplyBudget {
  struct State;

 public:
  // Bytes charged to a budget; they go back when the charge is destroyed.
  class Charge {
   public:
    Charge() = default;  // charged to no budget; cannot grow
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();

    std::size_t bytes() const { return bytes_; }
    // Raises the charge to `bytes` without waiting. False, leaving it as it was, when that does
    // not fit now or when others are waiting for room (they come first).
    bool try_grow(std::size_t bytes);

   private:
    friend class ReplyBudget;
    Charge(std::shared_ptr<State> state, std::size_t bytes);
    void release();
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit ReplyBudget(std::size_t capacity);

  // A charge of nothing yet, to grow with try_grow.
  Charge empty_charge() const;
  // Waits until `bytes` fit; waiters are served in the order they asked. A charge larger than
  // the whole budget is granted once nothing else is charged.
  rt::Task<Charge> charge(std::size_t bytes) const;

  std::size_t charged() const;

 private:
  std::shared_ptr<State> state_;
};

// The one budget of this process, shared by every connection.
const std::shared_ptr<ReplyBudget>& application_reply_budget();

}  // namespace vemo::direct
