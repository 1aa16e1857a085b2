#pragma once
// The addresses of STUN server names, as connections ask for them. Internal to the WebRTC layer.
//
// A name is looked up once at a time. A connection is handed the last address found, at once,
// for up to an hour after it was found, also while a newer lookup runs, so a slow resolver holds
// no connection up; only where none is known does it wait for the lookup, up to 2 s. A name
// found is looked up again after 30 s; a lookup that failed (for any reason) is tried again 5 s
// after it ended, and leaves the last address found in use.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace vemo::direct::webrtc {

// Blocks for as long as the resolver takes. Asks only for the address families this computer
// has; of those found, an IPv4 address where there is one, else an IPv6 one in brackets.
// Nothing when no address is found.
std::optional<std::string> look_up_stun_host(const std::string& host);

class StunNames {
 public:
  using LookUpDone = std::function<void(std::optional<std::string> address)>;
  // Starts one lookup and returns; `done` is called once, from any thread, with its outcome.
  using StartLookUp = std::function<void(const std::string& host, LookUpDone done)>;
  using Now = std::function<rt::Clock::time_point()>;

  // By default each lookup runs look_up_stun_host on a thread of its own.
  explicit StunNames(StartLookUp start = {}, Now now = rt::Clock::now);

  // The address to hand a connection now, or nothing. Whatever lookup the asking calls for has
  // started by the time this returns.
  rt::Task<std::optional<std::string>> address_of(const std::string& host) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vemo::direct::webrtc
