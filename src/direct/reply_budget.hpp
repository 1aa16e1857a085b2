#pragma once
// The room the whole application gives the reading server's answers that remote readers wait
// for: an answer is charged for its bytes from their arrival until its reply has been sent, and
// one that does not fit waits for room instead of failing. Each connection charges through a
// share of its own, so that no reader holds up another; the rules that say who gets room, and
// why, are read top-down at the head of reply_budget.cpp. Thread-safe.

#include <cstddef>
#include <memory>

#include "runtime/runtime.hpp"

namespace vemo::direct {

// The application's budget: as large as the largest answer passed on (kMaxAnswerBytes), so any
// one answer fits.
inline constexpr std::size_t kReplyBudgetBytes = 512u << 20;

// Answers up to `answer` bytes are charged to an allowance of `per_connection` bytes that each
// connection has to itself.
struct SmallAnswers {
  std::size_t answer = 0;
  std::size_t per_connection = 0;
};

// Book lists, covers, positions and the like; room for the small answers of all 16 requests a
// connection may have running.
inline constexpr SmallAnswers kSmallAnswers{.answer = 256u << 10, .per_connection = 4u << 20};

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
    // Raises the charge to `bytes` if that is granted now, without waiting; false, leaving it as
    // it was, when it would have to wait.
    bool try_grow(std::size_t bytes);

   private:
    friend class ReplyBudget;
    Charge(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant, std::size_t bytes,
           bool small);
    void release();
    std::shared_ptr<State> state_;
    std::shared_ptr<Tenant> tenant_;
    std::size_t bytes_ = 0;
    bool small_ = false;  // taken from the connection's own allowance
  };

  // One connection's part of the budget. Copies are the same share.
  class Share {
   public:
    // A charge of nothing yet, to grow with try_grow.
    Charge empty_charge() const;
    // Waits until `bytes` are granted.
    rt::Task<Charge> charge(std::size_t bytes) const;
    // What this share holds now.
    std::size_t held() const;

   private:
    friend class ReplyBudget;
    Share(std::shared_ptr<State> state, std::shared_ptr<Tenant> tenant);
    std::shared_ptr<State> state_;
    std::shared_ptr<Tenant> tenant_;
  };

  explicit ReplyBudget(std::size_t capacity, SmallAnswers small = kSmallAnswers);

  // A share for a new connection.
  Share share() const;
  // What all shares hold now, their small answers included.
  std::size_t charged() const;

 private:
  std::shared_ptr<State> state_;
};

// The one budget of this process, shared by every connection.
const std::shared_ptr<ReplyBudget>& application_reply_budget();

}  // namespace vemo::direct
