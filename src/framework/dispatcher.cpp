/*
 * Receives calls a page posts, parses them, checks them and routes them to a handler.
 * dispatch_relayed parses the posted text, stamps the page generation and builds the reply sink.
 * dispatch then checks the invoke key, the page's origin, the access rules and the argument
 * errors, and routes the call to the app's handler or to a plugin found by family. Answers go back
 * as [id, ok, value] text on the main thread, and only while the same page still shows.
 */
#include "framework/internal/dispatcher.hpp"

#include <cstdio>

#include "base/read_json.hpp"
#include "base/text.hpp"
#include "framework/command.hpp"
#include "framework/internal/bridge_scripts.hpp"

namespace vemo::fw::detail {

namespace {

class RelayReplySink final : public ReplySink {
 public:
  // The window is held weakly, so a pending answer does not keep a closed window alive.
  RelayReplySink(std::weak_ptr<WindowCore> window, nlohmann::json id, std::uint64_t generation,
                 RelayReply reply)
      : window_(std::move(window)),
        id_(std::move(id)),
        generation_(generation),
        reply_(std::move(reply)) {}

  void deliver(bool ok, nlohmann::json value) override { relay(ok, js_value(value)); }
  void deliver_ordered(bool ok, const nlohmann::ordered_json& value) override {
    relay(ok, js_value(value));
  }

 private:
  void relay(bool ok, const std::string& value_text) {
    // Once the window or the application is gone, the answer is dropped.
    auto window = window_.lock();
    if (!window) return;
    auto app = window->app();
    if (!app) return;
    // Written out where it was answered, often off the main thread.
    std::string text = "[" + js_value(id_) + (ok ? ",true," : ",false,") + value_text + "]";
    // Checked where the answer goes: the page may go while the job waits.
    (void)app->run_on_main_thread([window = window_, generation = generation_,
                                   reply = std::move(reply_), text = std::move(text)] {
      // Checked again on the main thread: a closed window, or a page generation that has changed
      // since the call, drops the answer.
      auto w = window.lock();
      if (w && !w->closed() && w->page_generation() == generation) reply(true, text);
    });
  }

  std::weak_ptr<WindowCore> window_;
  nlohmann::json id_;
  std::uint64_t generation_;
  RelayReply reply_;
};

void refuse(std::shared_ptr<ReplySink>& sink, const std::string& text) {
  // The refusal text travels as a JSON string in the rejection.
  sink->deliver(false, nlohmann::json(text));
}

// These limits are the ones the page bridge checks before posting.
constexpr JsonLimits kPageJson{kMaxCallBytes, kMaxCallDepth};

}  // namespace

// The posted text is "key\norigin\nmessage": "K\nO\nM" gives key K, origin O and message M. Only
// the first two newlines split, so the message may hold more of them. With fewer than two newlines
// the whole text is the message and the key and origin are empty.
RelayedMessage read_relayed(std::string posted) {
  const auto key_end = posted.find('\n');
  const auto origin_end =
      key_end == std::string::npos ? std::string::npos : posted.find('\n', key_end + 1);
  if (origin_end == std::string::npos) return RelayedMessage{std::move(posted), {}, {}};
  // Fields are set in the order message, origin, key; the message is filled in afterward.
  RelayedMessage message{
      {}, posted.substr(key_end + 1, origin_end - key_end - 1), posted.substr(0, key_end)};
  posted.erase(0, origin_end + 1);
  message.message = std::move(posted);
  return message;
}

// Nothing is returned when the envelope is not an object with a string cmd. A bad id, or bad args,
// still yields a call that carries args_error, so the caller can answer it.
std::optional<PageCall> parse_relayed(const RelayedMessage& message) {
  // Whatever nests too deep in the envelope is left out; only the fields read below count.
  const auto envelope = read_json_leaving_out_deep(message.message, kPageJson);
  if (!envelope || !envelope->value.is_object()) return std::nullopt;
  const nlohmann::json& inner = envelope->value;
  PageCall call;
  call.origin = message.origin;
  call.key = message.key;
  if (auto it = inner.find("cmd"); it != inner.end() && it->is_string())
    call.command = it->get<std::string>();
  else
    return std::nullopt;
  if (auto it = inner.find("id"); it != inner.end() && (it->is_number() || it->is_string())) {
    call.id = *it;
  } else {
    call.args_error = subst(
        "invalid args for command `{}`: the call's id is not a number or a string", call.command);
    return call;
  }
  if (auto it = inner.find("args"); it != inner.end()) {
    // Text the page could write but no JSON reader takes (an unpaired surrogate) must still
    // get its answer.
    std::expected<nlohmann::json, JsonRefusal> args = std::unexpected(JsonRefusal::malformed);
    // Args that are not a string stay malformed, because the bridge always sends them as JSON text
    // of their own.
    if (it->is_string()) args = read_json(it->get_ref<const std::string&>(), kPageJson);
    if (args) {
      call.args = std::move(*args);
    } else if (args.error() == JsonRefusal::too_deep) {
      call.args_error = subst("invalid args for command `{}`: the arguments nest deeper than {}",
                              call.command, kMaxCallDepth);
    } else {
      call.args_error =
          subst("invalid args for command `{}`: the arguments are not well-formed JSON text",
                call.command);
    }
  }
  return call;
}

std::optional<std::string> origin_of(const vemo::Url& address) {
  if (!address.host() || address.host()->empty()) return std::nullopt;
  std::string origin = address.scheme() + "://" + *address.host();
  if (address.port()) origin += ":" + std::to_string(*address.port());
  return origin;
}

std::optional<std::string> origin_of(std::string_view address) {
  const auto url = vemo::Url::parse(address);
  if (!url) return std::nullopt;
  return origin_of(*url);
}

std::shared_ptr<ReplySink> relay_reply_sink(const std::shared_ptr<WindowCore>& window,
                                            nlohmann::json id, std::uint64_t page_generation,
                                            RelayReply reply) {
  return std::make_shared<RelayReplySink>(window, std::move(id), page_generation, std::move(reply));
}

void dispatch(AppCore& app, const std::shared_ptr<WindowCore>& window, PageCall call,
              std::shared_ptr<ReplySink> sink) {
  // A call without the right key gets no answer at all; it is only logged.
  if (call.key != app.invoke_key()) {
    std::fprintf(stderr, "discarded a call of %s from the window %s without the invoke key\n",
                 call.command.c_str(), window->label().c_str());
    std::fflush(stderr);
    return;
  }
  // The address comes from the web view, never from the page; the page's origin must agree.
  const auto& page = window->shown_page();
  // The origin the page claimed must equal the origin of the page the web view shows, or the call
  // is refused as an ACL failure.
  if (!page.url || !page.origin || *page.origin != call.origin)
    return refuse(sink, subst("Command {} not allowed by ACL", call.command));

  // The window label fills both label fields of the request.
  const config::CommandRequest request{call.command, window->label(), window->label(), *page.url};
  if (auto admitted = app.admit(request); !admitted) return refuse(sink, admitted.error());
  // Argument errors are checked after admission, so a command the rules refuse is refused on those
  // grounds first.
  if (call.args_error) return refuse(sink, *call.args_error);

  Invocation invocation{std::string(),  std::move(call.args),          app.handle(),
                        Window(window), Responder(sink, call.command), call.page_generation};
  // From here the responder holds the only reference, so if a handler drops the responder its
  // destructor rejects the call.
  sink.reset();
  const std::string_view key = call.command;
  // Commands without the "plugin:" prefix go to the app's own handler under their full key.
  if (!key.starts_with("plugin:")) {
    invocation.command = call.command;
    const auto& handler = app.hooks().invoke_handler;
    if (!handler || !handler(invocation)) {
      // A handler may have consumed the responder before returning false, so the responder is
      // checked before rejecting.
      if (invocation.responder)
        std::move(invocation.responder).reject(subst("Command {} not found", call.command));
    }
    return;
  }

  // "plugin:dialog|open" gives family "dialog" and command "open"; "plugin:dialog" gives an empty
  // command; "plugin:a|b|c" gives command "b".
  std::string_view rest = key.substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  const std::string family(rest.substr(0, bar));
  std::string_view command =
      bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  command = command.substr(0, command.find('|'));
  invocation.command = std::string(command);

  const auto plugin = app.find_plugin(family);
  if (!plugin) {
    std::move(invocation.responder).reject(subst("plugin {} not found", family));
    return;
  }
  // Only a plugin that declines and still owes the answer gets "Command {} not found".
  if (!plugin->handle(invocation) && invocation.responder)
    std::move(invocation.responder).reject(subst("Command {} not found", command));
}

void dispatch_relayed(AppCore& app, const std::shared_ptr<WindowCore>& window,
                      RelayedMessage message, RelayReply reply) {
  auto call = parse_relayed(message);
  // An unreadable call has no id to answer by, so the refusal text goes straight to the reply with
  // ok false.
  if (!call) {
    const std::string text =
        subst("discarded a malformed or oversized call ({} bytes) from the window {}",
              message.message.size(), window->label());
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    reply(false, text);
    return;
  }
  // The page that posted it is the one showing now; its answer goes to that page only.
  call->page_generation = window->page_generation();
  auto sink = relay_reply_sink(window, call->id, call->page_generation, std::move(reply));
  dispatch(app, window, std::move(*call), std::move(sink));
}

}  // namespace vemo::fw::detail
