#include "runtime/http_engine.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/panic.hpp"

namespace vemo::rt::detail {

namespace {

// Resumes the awaiting task on its own executor, clearing its cancellation slot first.
struct Waiting {
  virtual ~Waiting() = default;
  virtual void resume(std::error_code error) = 0;
};

template <class Handler>
struct WaitingFor final : Waiting, std::enable_shared_from_this<WaitingFor<Handler>> {
  explicit WaitingFor(Handler h) : handler(std::move(h)) {}
  void resume(std::error_code error) override {
    auto target = asio::get_associated_executor(handler);
    asio::post(target, [self = this->shared_from_this(), error] {
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      std::move(self->handler)(error);
    });
  }
  Handler handler;
};

struct Active {
  CURL* easy;
  std::function<void(void*, int)> done;
  std::shared_ptr<Waiting> waiting;  // none for a transfer that no task awaits

  void resume(std::error_code error) const {
    if (waiting) waiting->resume(error);
  }
};

// One watched socket. Curl owns the descriptor; Asio only waits on it and never closes it.
struct Watch {
  Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// Kept open for reuse once idle, across every client: a few remote readers' requests at once.
constexpr long kKeptConnections = 64;

// Every curl call happens on one strand, which keeps the multi handle single-threaded.
class Engine {
 public:
  Engine() : strand_(asio::make_strand(rt::executor())), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) panic("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // By default the cache shrinks with the transfers under way, so each burst of requests
    // (a remote reader runs 16 at once) would connect afresh and queue its SYNs at the server.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  }

  const asio::any_io_executor& strand() const { return strand_; }

  std::uint64_t next_id() { return ++last_id_; }

  void start(std::uint64_t id, Active active) {
    CURL* easy = active.easy;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(id));
    active_.emplace(id, std::move(active));
    const CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
      auto node = active_.extract(id);
      node.mapped().done(easy, CURLE_FAILED_INIT);
      curl_easy_cleanup(easy);
      node.mapped().resume({});
    }
  }

  // Removing a transfer in the middle of an answer closes its connection: what is left of the
  // answer would otherwise be read as the next one's.
  void abort(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already ended
    auto active = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, active.easy);
    curl_easy_cleanup(active.easy);
    active.resume(asio::error::operation_aborted);
  }

  void resume(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    // The transfer may hand on what it held, and even end, inside the call.
    curl_easy_pause(it->second.easy, CURLPAUSE_CONT);
    collect();
  }

 private:
  // No exception crosses back into curl: a watch or a timer that cannot be set up (out of
  // memory) is reported as the callback's failure, which ends the transfers.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    try {
      static_cast<Engine*>(self)->watch(fd, what);
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    try {
      static_cast<Engine*>(self)->arm_timer(timeout_ms);
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    // Our children must not inherit connections.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Curl closes some descriptors of its own (the resolver's) without telling us first: a
    // watch left over under the reused number must not stand in for the new socket.
    static_cast<Engine*>(self)->forget(fd);
    return fd;
  }

  static int close_socket(void* self, curl_socket_t fd) {
    static_cast<Engine*>(self)->forget(fd);
    return ::close(fd);
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return;
    }
    auto& slot = watches_[fd];
    if (!slot) {
      try {
        slot = std::make_shared<Watch>(strand_, fd);
      } catch (const std::system_error&) {
        // The reactor refused the descriptor; curl's own time-outs end the transfer.
        watches_.erase(fd);
        return;
      }
    }
    slot->wanted = what;
    arm(slot, fd);
  }

  void forget(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second->gone = true;
    it->second->descriptor.release();
    watches_.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& w, curl_socket_t fd) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      await_direction(w, fd, CURL_CSELECT_IN);
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      await_direction(w, fd, CURL_CSELECT_OUT);
    }
  }

  void await_direction(const std::shared_ptr<Watch>& w, curl_socket_t fd, int event) {
    const bool in = event == CURL_CSELECT_IN;
    auto on_ready = [this, w, fd, event, in](std::error_code ec) {
      (in ? w->reading : w->writing) = false;
      const int bit = in ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!ec && !w->gone && (w->wanted & bit)) ready(w, fd, event);
    };
    // The reactor only reports new readiness; a socket that is ready already (curl left data
    // unread, or the edge came while nobody waited) would otherwise wait for the next one.
    pollfd probe{fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(strand_, [on_ready] { on_ready({}); });
      return;
    }
    w->descriptor.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        on_ready);
  }

  void ready(const std::shared_ptr<Watch>& w, curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, event, &running);
    collect();
    if (!w->gone) arm(w, fd);
  }

  void arm_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    });
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      void* tag = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
      curl_multi_remove_handle(multi_, easy);
      auto node = active_.extract(reinterpret_cast<std::uint64_t>(tag));
      if (node.empty()) {
        curl_easy_cleanup(easy);
        continue;
      }
      node.mapped().done(easy, code);
      curl_easy_cleanup(easy);
      node.mapped().resume({});
    }
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<std::uint64_t, Active> active_;
  std::atomic<std::uint64_t> last_id_ = 0;
};

// OpenSSL frees its own state at exit unless told not to, and a transfer still running on a
// run-time thread when main returns (tests end that way) would then take freed locks. Asked
// before main, ahead of anything that could start OpenSSL; the application ends with _exit.
[[maybe_unused]] const bool g_openssl_state_kept =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Never destroyed: transfers may still be in flight when main returns.
Engine& engine() {
  static Engine* instance = new Engine();
  return *instance;
}

}  // namespace

Result<void> start_http_engine() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] {
    init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init == CURLE_OK) engine();
  });
  if (init != CURLE_OK) {
    return fail(std::string("the HTTP transport could not start: ") + curl_easy_strerror(init));
  }
  return {};
}

Task<void> run_transfer(void* easy, std::function<void(void* easy, int code)> done) {
  // Until the engine has it, the handle is ours to clean up (an aborted task never hands it on).
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(static_cast<CURL*>(easy),
                                                            &curl_easy_cleanup);
  Engine& e = engine();
  const std::uint64_t id = e.next_id();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        easy = owned.release();
        auto waiting = std::make_shared<WaitingFor<decltype(handler)>>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(waiting->handler);
        if (slot.is_connected()) {
          slot.assign([&e, id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) {
              asio::post(e.strand(), [&e, id] { e.abort(id); });
            }
          });
        }
        asio::post(e.strand(), [&e, id, easy, done = std::move(done), waiting]() mutable {
          e.start(id, Active{static_cast<CURL*>(easy), std::move(done), std::move(waiting)});
        });
      },
      asio::use_awaitable);
}

std::uint64_t start_transfer(void* easy, std::function<void(void* easy, int code)> done) {
  Engine& e = engine();
  const std::uint64_t id = e.next_id();
  asio::post(e.strand(), [&e, id, easy, done = std::move(done)]() mutable {
    e.start(id, Active{static_cast<CURL*>(easy), std::move(done), nullptr});
  });
  return id;
}

void resume_transfer(std::uint64_t id) {
  Engine& e = engine();
  asio::post(e.strand(), [&e, id] { e.resume(id); });
}

void end_transfer(std::uint64_t id) {
  Engine& e = engine();
  asio::post(e.strand(), [&e, id] { e.abort(id); });
}

}  // namespace vemo::rt::detail
