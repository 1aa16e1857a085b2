#pragma once
// The request tasks of one connection. Each is started through here, so that what waits for a
// permit stays within a bound, and every task ends when the connection does: at the end those
// waiting are dropped and those running aborted (their HTTP requests with them), so no request of
// a closed connection reaches the reading server afterwards. The one task that ends its own
// connection (a request that found sharing over) is left to give its answer. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/waiting_limit.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

class ConnectionRequests : public std::enable_shared_from_this<ConnectionRequests> {
 public:
  // A request task's place among the connection's requests, held for the task's whole life.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The task has its permit: it no longer counts among those waiting.
    void running();

   private:
    friend class ConnectionRequests;
    Ticket(std::shared_ptr<ConnectionRequests> requests, std::uint64_t id,
           WaitingLimit::Claim room);
    std::shared_ptr<ConnectionRequests> requests_;
    std::uint64_t id_ = 0;
    std::optional<WaitingLimit::Claim> waiting_;
  };

  enum class Started { kYes, kBusy, kEnded };
  struct Ended {
    std::size_t waiting = 0;
    std::size_t running = 0;
  };

  // `on_busy_run` is told, once each run of refused requests has ended, how many it refused.
  static std::shared_ptr<ConnectionRequests> make(WaitingLimit::Bounds waiting,
                                                  WaitingLimit::RunEnded on_busy_run = {});

  // Starts the task `make_task` builds, unless too many wait already (a request of `path_bytes`
  // counted among them would not fit) or the connection has ended.
  Started start(std::size_t path_bytes, const std::function<rt::Task<void>(Ticket)>& make_task);

  // Ends every request but the calling one; what it ended the first time, nothing after.
  std::optional<Ended> end();
  bool has_ended() const;

 private:
  struct Entry {
    bool running = false;
    std::optional<rt::JoinHandle<void>> task;
  };

  explicit ConnectionRequests(std::shared_ptr<WaitingLimit> waiting);
  void forget(std::uint64_t id);
  void mark_running(std::uint64_t id);

  const std::shared_ptr<WaitingLimit> waiting_;
  mutable std::mutex mutex_;  // guards what follows
  bool ended_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace vemo::direct
