#include "direct/webrtc/stun_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "direct/webrtc/webrtc_thread.hpp"

namespace vemo::direct::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupLimit = 2s;
constexpr auto kOutcomeKept = 30s;
constexpr int kDefaultPort = 3478;

struct HostAndPort {
  std::string host;  // without the brackets of an IPv6 address
  int port = kDefaultPort;
};

std::optional<HostAndPort> parse_stun_url(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  while (url.starts_with('/'))
    url.remove_prefix(1);
  url = url.substr(0, url.find('?'));
  HostAndPort out;
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = url.substr(1, close - 1);
    url.remove_prefix(close + 1);
    if (!url.empty()) {
      if (!url.starts_with(':')) return std::nullopt;
      port = url.substr(1);
    }
  } else {
    const auto colon = url.find(':');
    out.host = url.substr(0, colon);
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (error != std::errc() || end != port.data() + port.size() || out.port < 1 ||
        out.port > 65535) {
      return std::nullopt;
    }
  }
  return out;
}

// The host as an address text, bracketed when IPv6; empty when it is a name.
std::string numeric(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  return "";
}

// Blocks for as long as the resolver takes. Empty when nothing was found.
std::string look_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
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
  return v4.empty() ? v6 : v4;
}

// What is known of one name, and who waits for its lookup.
struct Name {
  bool looking_up = false;
  std::optional<rt::Clock::time_point> known_at;
  std::string address;  // empty: not found
  std::vector<rt::Sender<std::string>> waiters;
};

struct Names {
  std::mutex mutex;
  std::map<std::string, Name> by_host;
};

Names& names() {
  // Never destroyed: a lookup thread may still finish after main has returned.
  static auto* names = new Names;
  return *names;
}

void finish_lookup(const std::string& host, const std::string& address) {
  std::vector<rt::Sender<std::string>> waiters;
  {
    std::lock_guard lock(names().mutex);
    Name& name = names().by_host[host];
    name.looking_up = false;
    name.known_at = rt::Clock::now();
    name.address = address;
    waiters.swap(name.waiters);
  }
  for (const rt::Sender<std::string>& waiter : waiters)
    waiter.send(address);
}

rt::Task<std::string> wait_for_lookup(rt::Receiver<std::string> receiver) {
  rt::Task<std::optional<std::string>> receiving = receiver.receive();
  std::optional<std::optional<std::string>> address =
      co_await rt::with_timeout(std::move(receiving), kLookupLimit);
  if (!address || !*address) co_return std::string();  // not in time, or the lookup was dropped
  co_return std::move(**address);
}

// The address of a name, from a lookup that is under way or from one made for it. A lookup
// cannot be stopped, so one that takes too long is left to end on its own thread.
rt::Task<std::string> address_of(const std::string& host) {
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> channel =
      rt::make_channel<std::string>();
  {
    std::lock_guard lock(names().mutex);
    Name& name = names().by_host[host];
    if (!name.looking_up && name.known_at && rt::Clock::now() - *name.known_at < kOutcomeKept) {
      return ready(name.address);
    }
    name.waiters.push_back(std::move(channel.first));
    if (!name.looking_up) {
      name.looking_up = true;
      try {
        std::thread([host] { finish_lookup(host, look_up(host)); }).detach();
      } catch (const std::system_error&) {
        name.looking_up = false;
        name.waiters.clear();
      }
    }
  }
  return wait_for_lookup(std::move(channel.second));
}

rt::Task<std::optional<std::string>> with_port(rt::Task<std::string> finding, int port) {
  const std::string address = co_await std::move(finding);
  if (address.empty()) co_return std::nullopt;
  co_return "stun://" + address + ":" + std::to_string(port);
}

}  // namespace

rt::Task<std::optional<std::string>> stun_server_address(std::string url) {
  const std::optional<HostAndPort> server = parse_stun_url(url);
  if (!server) return ready(std::optional<std::string>());
  const std::string address = numeric(server->host);
  if (!address.empty()) return with_port(ready(address), server->port);
  return with_port(address_of(server->host), server->port);
}

}  // namespace vemo::direct::webrtc
