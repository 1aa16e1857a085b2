#pragma once
// The page's calls from arrival to a handler: the invoke key, the origin the relay saw against
// the page the web view shows, the admission rule, then routing by key.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/internal/app_core.hpp"
#include "framework/internal/reply_sink.hpp"
#include "framework/internal/window_core.hpp"

namespace vemo::fw::detail {

// One call as the page posted it.
struct PageCall {
  std::string key;      // the invoke key the page's bridge sent
  std::string command;  // the command key as invoked
  nlohmann::json args;
  nlohmann::json id;   // the page's id for the call, echoed in the answer
  std::string origin;  // location.origin as the relay saw it
};

// What the relay sends: {"message": "<the page's JSON text>", "origin": "..."}. Nothing when it
// is not that shape.
std::optional<PageCall> parse_relayed(std::string_view text);

// Answers go to the page through the window's script context, on the main thread.
std::shared_ptr<ReplySink> page_reply_sink(const std::shared_ptr<WindowCore>& window,
                                           nlohmann::json id);

// On the main thread. A call without the right invoke key is dropped with a line on standard
// error and never answered; every other call is answered exactly once through `sink`.
void dispatch(AppCore& app, const std::shared_ptr<WindowCore>& window, PageCall call,
              std::shared_ptr<ReplySink> sink);

// The relay's message as it arrived from the window's handler.
void dispatch_relayed(AppCore& app, const std::shared_ptr<WindowCore>& window,
                      std::string_view text);

// The origin of an address as the relay writes location.origin ("scheme://host[:port]"), or
// nothing for an address without a host.
std::optional<std::string> origin_of(std::string_view address);

}  // namespace vemo::fw::detail
