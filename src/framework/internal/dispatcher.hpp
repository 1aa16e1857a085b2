#pragma once
// The page's calls from arrival to a handler: the invoke key, the origin the module saw against
// the page the web view shows, the admission rule, then routing by key.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/reply_sink.hpp"
#include "framework/internal/window_core.hpp"

namespace vemo::fw::detail {

// One call as the page posted it.
struct PageCall {
  std::string key;      // the invoke key the module added
  std::string command;  // the command key as invoked
  nlohmann::json args;
  nlohmann::json id;   // the page's id for the call, echoed in the answer
  std::string origin;  // location.origin as the module saw it
  // Arguments that could not be read: the call is answered with this text once admitted.
  std::optional<std::string> args_error;
  std::uint64_t page_generation = 0;  // the page of the window that posted it
};

// What the page bridge's module in the web process relays for one call of the page: the page's
// text, and the origin and invoke key as the module sees them.
struct RelayedMessage {
  std::string message;  // {"cmd": ..., "args": "<JSON text>", "id": ...}
  std::string origin;
  std::string key;
};

// Splits what the module sent, "<key>\n<origin>\n<the page's text>", into its parts. Text
// without both line breaks did not come from the module: it keeps no key, so it is never served.
RelayedMessage read_relayed(std::string posted);

// Reads a page's call. Nothing when no command can be read from it or the page's text is
// larger than kMaxCallBytes. An id that is not a number or a string, or arguments nested deeper
// than kMaxCallDepth, are argument errors.
std::optional<PageCall> parse_relayed(const RelayedMessage& message);

// Where the answer to a relayed message goes: on the main thread, at most once, and only while
// the window still shows the page that asked. `ok`: the page's answer as JSON text
// [id, ok, value]; otherwise the text of an error the page's call could not be found for.
using RelayReply = std::function<void(bool ok, std::string text)>;

// The sink that answers `id` through `reply`.
std::shared_ptr<ReplySink> relay_reply_sink(const std::shared_ptr<WindowCore>& window,
                                            nlohmann::json id, std::uint64_t page_generation,
                                            RelayReply reply);

// On the main thread. A call without the right invoke key is dropped with a line on standard
// error and never answered; every other call is answered exactly once through `sink`.
void dispatch(AppCore& app, const std::shared_ptr<WindowCore>& window, PageCall call,
              std::shared_ptr<ReplySink> sink);

// A relayed message as it arrived at the window, on the main thread.
void dispatch_relayed(AppCore& app, const std::shared_ptr<WindowCore>& window,
                      RelayedMessage message, RelayReply reply);

// The origin of an address as the module reads location.origin ("scheme://host[:port]"), or
// nothing for an address without a host.
std::optional<std::string> origin_of(const vemo::Url& address);
std::optional<std::string> origin_of(std::string_view address);

}  // namespace vemo::fw::detail
