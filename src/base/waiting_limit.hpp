#pragma once
// A bound on what one peer may have waiting, in items and in bytes: each waiting item holds a
// claim on its room until it is done with. Refusals come in runs, each reported once when it ends,
// with the number of items it refused. Thread-safe.
//
// Two ways to refuse: a run that lasts until everything waiting at its start is done, so a flood
// is dropped in runs rather than let in one item at a time as room frees (for items that are lost
// when refused); or refusing only what does not fit, a run ending at the next item let in (for
// items that are answered when refused).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vemo {

class WaitingLimit : public std::enable_shared_from_this<WaitingLimit> {
 public:
  struct Bounds {
    std::size_t items = 0;
    std::size_t bytes = 0;
  };
  enum class Refusing { kUntilDrained, kWhatDoesNotFit };
  // Called when a run ends, that is when the last claim held at its start has ended: on the thread
  // that ended it, outside every lock. Must not throw.
  using RunEnded = std::function<void(std::size_t dropped)>;

  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

   private:
    friend class WaitingLimit;
    Claim(std::shared_ptr<WaitingLimit> limit, std::size_t bytes);
    void release() noexcept;
    std::shared_ptr<WaitingLimit> limit_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<WaitingLimit> make(Bounds bounds, RunEnded on_run_ended = {},
                                            Refusing refusing = Refusing::kUntilDrained);

  // Room for one item of `bytes` bytes, or nothing: the item does not fit beside those waiting, or
  // (kUntilDrained) a run of refusals is going on. An item always fits when nothing waits.
  std::optional<Claim> claim(std::size_t bytes);

 private:
  WaitingLimit(Bounds bounds, RunEnded on_run_ended, Refusing refusing);
  void give_back(std::size_t bytes) noexcept;

  const Bounds bounds_;
  const RunEnded on_run_ended_;
  const Refusing refusing_;
  std::mutex mutex_;  // guards what follows
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;  // in the run going on; none while zero
};

}  // namespace vemo
