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

// Long enough for a resolver that answers at all; a connection never waits longer for its STUN
// server, since its candidates wait for it.
constexpr auto kLookupWait = 2s;
constexpr auto kFoundFresh = 30s;
// A public STUN service's addresses rarely change within an hour; one that stopped answering
// costs only the server-reflexive candidate, which no address at all would cost too.
constexpr auto kFoundUsable = 1h;
// A failure is often the resolver's passing trouble: ask again soon, not at every connection.
constexpr auto kFailureKept = 5s;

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
  std::optional<std::string> address;  // the last one found
  rt::Clock::time_point found_at;
  std::optional<rt::Clock::time_point> failed_at;  // since the last address was found
  std::vector<rt::Sender<std::optional<std::string>>> waiters;
};

rt::Task<std::optional<std::string>> wait_for_lookup(
    rt::Receiver<std::optional<std::string>> receiver) {
  rt::Task<std::optional<std::optional<std::string>>> receiving = receiver.receive();
  auto outcome = co_await rt::with_timeout(std::move(receiving), kLookupWait);
  if (!outcome || !*outcome) co_return std::nullopt;  // not in time, or no lookup to wait for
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
      if (address) {
        name.address = address;
        name.found_at = now();
        name.failed_at.reset();
      } else {
        name.failed_at = now();
      }
      waiters.swap(name.waiters);
    }
    // Waiters exist only while no address was usable, so a failure leaves them with nothing.
    for (const auto& waiter : waiters)
      waiter.send(address);
  }
};

std::optional<std::string> look_up_stun_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // An IPv6-only computer is not handed an IPv4 server, and an IPv4-only one does not wait for
  // a resolver that never answers the IPv6 question.
  hints.ai_flags = AI_ADDRCONFIG;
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
  // The server-reflexive address that STUN finds matters behind IPv4's address translation.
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
  std::optional<std::string> at_once;
  {
    std::lock_guard lock(state_->mutex);
    Name& name = state_->by_host[host];
    const rt::Clock::time_point now = state_->now();
    const bool fresh = name.address && now - name.found_at < kFoundFresh;
    const bool failed_lately = name.failed_at && now - *name.failed_at < kFailureKept;
    start = !name.looking_up && !fresh && !failed_lately;
    name.looking_up = name.looking_up || start;
    if (name.address && now - name.found_at < kFoundUsable) {
      at_once = name.address;
    } else if (name.looking_up) {
      name.waiters.push_back(std::move(sender));
    }
  }
  if (start) {
    // Outside the lock: a lookup may end before its start returns.
    std::shared_ptr<State> state = state_;
    state->start(host, [state, host](std::optional<std::string> address) {
      state->finish(host, std::move(address));
    });
  }
  if (at_once) return ready(std::move(at_once));
  return wait_for_lookup(std::move(receiver));
}

}  // namespace vemo::direct::webrtc
