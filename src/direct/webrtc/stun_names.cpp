#include "direct/webrtc/stun_names.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "direct/webrtc/webrtc_thread.hpp"

namespace vemo::direct::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupWait = 2s;
constexpr auto kOutcomeKept = 30s;

void start_on_own_thread(const std::string& host, StunNames::LookUpDone done) {
  try {
    // A lookup cannot be stopped: one that takes long ends on its own thread.
    std::thread([host, done] { done(look_up_stun_host(host)); }).detach();
  } catch (const std::system_error&) {
    done(std::nullopt);
  }
}

// What is known of one name, and who waits for its lookup.
struct Name {
  bool looking_up = false;
  std::optional<rt::Clock::time_point> known_at;
  std::optional<std::string> address;
  std::vector<rt::Sender<std::optional<std::string>>> waiters;
};

rt::Task<std::optional<std::string>> wait_for_lookup(
    rt::Receiver<std::optional<std::string>> receiver) {
  rt::Task<std::optional<std::optional<std::string>>> receiving = receiver.receive();
  auto outcome = co_await rt::with_timeout(std::move(receiving), kLookupWait);
  if (!outcome || !*outcome) co_return std::nullopt;  // not in time
  co_return std::move(**outcome);
}

}  // namespace

struct StunNames::State {
  StartLookUp start;
  Now now;
  std::mutex mutex;
  std::map<std::string, Name> by_host;

  void finish(const std::string& host, std::optional<std::string> address) {
    std::vector<rt::Sender<std::optional<std::string>>> waiters;
    {
      std::lock_guard lock(mutex);
      Name& name = by_host[host];
      name.looking_up = false;
      name.known_at = now();
      name.address = address;
      waiters.swap(name.waiters);
    }
    for (const auto& waiter : waiters)
      waiter.send(address);
  }
};

std::optional<std::string> look_up_stun_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::string v4, v6;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (at->ai_family == AF_INET && v4.empty()) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) v4 = text;
    } else if (at->ai_family == AF_INET6 && v6.empty()) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      if (inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text))
        v6 = std::string("[") + text + "]";
    }
  }
  freeaddrinfo(found);
  if (!v4.empty()) return v4;
  if (!v6.empty()) return v6;
  return std::nullopt;
}

StunNames::StunNames(StartLookUp start, Now now) : state_(std::make_shared<State>()) {
  state_->start = start ? std::move(start) : StartLookUp(start_on_own_thread);
  state_->now = std::move(now);
}

rt::Task<std::optional<std::string>> StunNames::address_of(const std::string& host) const {
  auto [sender, receiver] = rt::make_channel<std::optional<std::string>>();
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    Name& name = state_->by_host[host];
    if (!name.looking_up && name.known_at && state_->now() - *name.known_at < kOutcomeKept) {
      return ready(name.address);
    }
    name.waiters.push_back(std::move(sender));
    start = !name.looking_up;
    name.looking_up = true;
  }
  if (start) {
    // Outside the lock: a lookup may end before its start returns.
    std::shared_ptr<State> state = state_;
    state->start(host, [state, host](std::optional<std::string> address) {
      state->finish(host, std::move(address));
    });
  }
  return wait_for_lookup(std::move(receiver));
}

}  // namespace vemo::direct::webrtc
