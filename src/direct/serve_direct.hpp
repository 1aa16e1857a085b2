#pragma once
// The signalling serve loop: the one long-running task of direct remote reading. It introduces
// itself to the local reading server, long-polls the account server for messages addressed to
// this computer, hands every browser offer to a task of its own (offer_seam.hpp), and checks
// before every poll that the reading server still allows remote reading. When the reading server
// withdraws, the start shuts down (sharing off, open peers closed, offer tasks awaited) and a new
// start follows after a rest. Every outcome is told only in direct.log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "direct/introduction.hpp"
#include "direct/offer_seam.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// The loop's long waits, in one place.
struct ServeTimings {
  rt::Clock::duration rest = std::chrono::seconds(30);  // after a failed first introduction
                                                        // and after a shutdown
  rt::Clock::duration pause = std::chrono::seconds(5);  // after a failed poll and re-introduction
  std::chrono::milliseconds poll_timeout = std::chrono::seconds(40);
};

using OfferHandler =
    std::function<rt::Task<void>(Introduction, nlohmann::json, SharingFlag, OpenPeers)>;

struct ServeOptions {
  ServeTimings timings;
  OfferHandler handle_offer = direct::handle_offer;
};

// Runs for the life of the process; it never returns by itself (aborting its task ends it).
rt::Task<void> serve_direct(std::string reader_url, std::string reader_token);
rt::Task<void> serve_direct(std::string reader_url, std::string reader_token, ServeOptions options);

// The next message from `next` on whose "type" is the text "offer" and whose "payload" holds a
// non-empty text "sdp": a copy of that payload, with `next` moved past it. Nothing when no such
// message is left (or `messages` is no array).
std::optional<nlohmann::json> find_offer(const nlohmann::json& messages, std::size_t& next);

// "{accounts}/v1/signal/{device}?from=mac" with "&name={name}" when there is a name; the device
// id and the name percent-encoded.
std::string poll_address(const Introduction& introduction);

}  // namespace vemo::direct
