#pragma once
// A bound on bytes held: a claim grows only while everything held stays within it, and shrinks
// or goes as its bytes do. No lock; no claim passes the bound, not even the first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vemo {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  class Claim {
   public:
    Claim() = default;
    explicit Claim(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { shrink(bytes_); }
    // False, with nothing taken, when the budget has not that much left.
    bool grow(std::uint64_t bytes);
    void shrink(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  static std::shared_ptr<ByteBudget> make(std::uint64_t limit) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(limit));
  }
  Claim claim() { return Claim(shared_from_this()); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(); }

 private:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

inline ByteBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

inline ByteBudget::Claim& ByteBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    shrink(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

inline bool ByteBudget::Claim::grow(std::uint64_t bytes) {
  if (!budget_) return false;
  std::uint64_t used = budget_->used_.load();
  do {
    if (bytes > budget_->limit_ - used) return false;
  } while (!budget_->used_.compare_exchange_weak(used, used + bytes));
  bytes_ += bytes;
  return true;
}

inline void ByteBudget::Claim::shrink(std::uint64_t bytes) {
  if (!budget_ || bytes == 0) return;
  budget_->used_ -= bytes;
  bytes_ -= bytes;
}

}  // namespace vemo
