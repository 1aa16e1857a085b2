/*
 * Bounds what may wait with a shared count of items and bytes, kept under mutex_. claim() lets an
 * item in and hands back a Claim that keeps the limit alive, or counts the item as dropped in the
 * current run. A Claim ended by its destructor or by move-assignment calls give_back() once,
 * returning its item and bytes. A run ends either at the next admitted item or when the last
 * waiting item is given back, and its count is reported outside the lock.
 */
#include "base/waiting_limit.hpp"

#include <utility>

namespace vemo {

WaitingLimit::Claim::Claim(std::shared_ptr<WaitingLimit> limit, std::size_t bytes)
    : limit_(std::move(limit)), bytes_(bytes) {}

WaitingLimit::Claim::Claim(Claim&& other) noexcept
    : limit_(std::move(other.limit_)), bytes_(other.bytes_) {}

WaitingLimit::Claim& WaitingLimit::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = std::move(other.limit_);
    bytes_ = other.bytes_;
  }
  return *this;
}

WaitingLimit::Claim::~Claim() {
  release();
}

void WaitingLimit::Claim::release() noexcept {
  // exchange leaves limit_ null, so a second release or a moved-from Claim gives nothing back.
  if (const std::shared_ptr<WaitingLimit> limit = std::exchange(limit_, nullptr)) {
    limit->give_back(bytes_);
  }
}

std::shared_ptr<WaitingLimit> WaitingLimit::make(Bounds bounds, RunEnded on_run_ended,
                                                 Refusing refusing) {
  return std::shared_ptr<WaitingLimit>(new WaitingLimit(bounds, std::move(on_run_ended), refusing));
}

WaitingLimit::WaitingLimit(Bounds bounds, RunEnded on_run_ended, Refusing refusing)
    : bounds_(bounds), on_run_ended_(std::move(on_run_ended)), refusing_(refusing) {}

std::optional<WaitingLimit::Claim> WaitingLimit::claim(std::size_t bytes) {
  std::size_t ended_run = 0;
  {
    std::lock_guard lock(mutex_);
    // Subtracting avoids overflowing bytes_ + bytes: with 100 bytes allowed and 90 waiting, a
    // 20-byte claim fails on 20 <= 10. A lone item may exceed bounds_.bytes, so bytes_ is checked
    // first to keep the subtraction from wrapping.
    const bool fits = items_ == 0 || (items_ < bounds_.items && bytes_ <= bounds_.bytes &&
                                      bytes <= bounds_.bytes - bytes_);
    // Under kUntilDrained, even an item that fits is refused until the run ends.
    const bool in_run = dropped_ > 0 && refusing_ == Refusing::kUntilDrained;
    if (in_run || !fits) {
      ++dropped_;
      return std::nullopt;
    }
    ++items_;
    bytes_ += bytes;
    // Only kWhatDoesNotFit reaches here with a run going on.
    ended_run = std::exchange(dropped_, 0);
  }
  if (ended_run > 0 && on_run_ended_) on_run_ended_(ended_run);
  return Claim(shared_from_this(), bytes);
}

void WaitingLimit::give_back(std::size_t bytes) noexcept {
  std::size_t ended_run = 0;
  {
    std::lock_guard lock(mutex_);
    --items_;
    bytes_ -= bytes;
    // Ends a run under either mode.
    if (items_ == 0) ended_run = std::exchange(dropped_, 0);
  }
  if (ended_run > 0 && on_run_ended_) on_run_ended_(ended_run);
}

}  // namespace vemo
