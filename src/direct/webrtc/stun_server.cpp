#include "direct/webrtc/stun_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string_view>

#include "direct/webrtc/stun_names.hpp"
#include "direct/webrtc/webrtc_thread.hpp"

namespace vemo::direct::webrtc {
namespace {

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
    // A trailing colon with no digits leaves the port text empty, so "host:" keeps 3478.
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // The digits must fill the whole port text and land in 1..65535, so "80x" and "0" both fail.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (error != std::errc() || end != port.data() + port.size() || out.port < 1 ||
        out.port > 65535) {
      return std::nullopt;
    }
  }
  return out;
}

// The host as an address text, bracketed when IPv6; nothing when it is a name.
std::optional<std::string> numeric(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  return std::nullopt;
}

const StunNames& names() {
  // Never destroyed: a lookup may still end after main has returned.
  static const auto* names = new StunNames();
  return *names;
}

rt::Task<std::optional<std::string>> with_port(rt::Task<std::optional<std::string>> finding,
                                               int port) {
  const std::optional<std::string> address = co_await std::move(finding);
  if (!address) co_return std::nullopt;
  co_return "stun://" + *address + ":" + std::to_string(port);
}

}  // namespace

rt::Task<std::optional<std::string>> stun_server_address(std::string url) {
  const std::optional<HostAndPort> server = parse_stun_url(url);
  if (!server) return ready(std::optional<std::string>());
  if (std::optional<std::string> address = numeric(server->host))
    return with_port(ready(std::move(address)), server->port);
  // address_of starts any lookup before it returns, so the lookup runs even before the returned
  // task is awaited.
  return with_port(names().address_of(server->host), server->port);
}

}  // namespace vemo::direct::webrtc
