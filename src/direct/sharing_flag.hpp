#pragma once
// Whether the serve loop's current start still shares. It starts on and is only ever turned off,
// by the loop's shutdown or by a request that finds this computer no longer readable; whoever
// watches it is told at that moment, so what a connection started ends with the sharing, not at
// the connection's next look. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vemo::direct {

class Sharing : public std::enable_shared_from_this<Sharing> {
 public:
  // Runs its function once sharing ends, unless it is dropped first.
  class Watch {
   public:
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class Sharing;
    Watch(std::shared_ptr<Sharing> sharing, std::uint64_t id);
    std::shared_ptr<Sharing> sharing_;
    std::uint64_t id_ = 0;
  };

  bool load() const { return on_.load(); }
  // Turns sharing off for good and runs the watchers, on the calling thread; later calls do
  // nothing.
  void end();

  // `ended` runs when sharing ends, or at once when it already has. It must not block.
  [[nodiscard]] Watch on_end(std::function<void()> ended);

 private:
  std::atomic<bool> on_{true};
  std::mutex mutex_;  // guards what follows
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

using SharingFlag = std::shared_ptr<Sharing>;

}  // namespace vemo::direct
