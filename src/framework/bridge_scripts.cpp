/*
 * Builds the script text the framework injects into pages. The page bridge's invoke sends a JSON
 * envelope through the native post function and settles a promise from the [id, ok, value] answer
 * text. listen registers a handler id both locally and with the event plugin. The text
 * event_script produces calls __event with that handler id, which reaches the registered handler.
 * JSON values are rendered as ASCII-only literals that can be spliced into script text.
 */
#include "framework/internal/bridge_scripts.hpp"

#include <utility>

#include "base/text.hpp"
#include "framework/internal/page_bridge_protocol.hpp"

namespace vemo::fw::detail {

namespace {

// The page's own world. It holds nothing secret: a page script can read all of it. The way out
// is a native function the web process gives this document before any script runs (the
// application's module there adds the key and the origin); the bridge takes it away from the
// page's globals.
constexpr std::string_view kPageBridge = R"JS((function () {
  if (window.__vemoIpc) return;
  var post = window.@POST@;
  delete window.@POST@;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var handlers = new Map();
  // Ids start somewhere new on every page, so no two pages' calls look alike.
  var next = Math.floor(Math.random() * 1e9);
  // JSON.stringify writes an unpaired surrogate as an escape that no JSON reader accepts.
  var unpaired = /(?:^|[^\\])(?:\\\\)*\\ud[89a-f]/i;
  var limit = @LIMIT@;
  var encoder = new TextEncoder();
  // A UTF-16 unit takes at most three bytes of UTF-8: most calls need no count.
  function tooLarge(text) {
    return text.length > limit || (text.length * 3 > limit && encoder.encode(text).length > limit);
  }
  function invoke(cmd, args) {
    var name = String(cmd);
    var text;
    try {
      // The arguments travel as text of their own, so the call's envelope always reads.
      var argsText = stringify(args === undefined ? {} : args);
      text = stringify({ cmd: name, args: argsText, id: ++next });
      // Only an escape can be one; most calls hold none.
      if (text.indexOf('\\u') >= 0 &&
          (unpaired.test(text) || (typeof argsText === 'string' && unpaired.test(argsText))))
        return Promise.reject('invalid args for command `' + name +
                              '`: a string holds an unpaired surrogate');
      if (tooLarge(text))
        return Promise.reject('invalid args for command `' + name +
                              '`: the call is larger than ' + limit + ' bytes');
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (typeof post !== 'function')
      return Promise.reject('the page bridge is not available in this page');
    return new Promise(function (resolve, reject) {
      // The answer is [id, ok, value] as JSON text; a refusal is text of its own.
      post(text, function (ok, answerText) {
        if (!ok) return reject(answerText);
        var answer;
        try {
          answer = parse(answerText);
        } catch (e) {
          return reject(String(e));
        }
        if (answer[1]) resolve(answer[2]); else reject(answer[2]);
      });
    });
  }
  function listen(event, handler) {
    var hid = ++next;
    handlers.set(hid, handler);
    return invoke('plugin:event|listen', { event: event, handler: hid }).then(function (eventId) {
      return function () {
        handlers.delete(hid);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    }, function (e) {
      handlers.delete(hid);
      throw e;
    });
  }
  function deliver(hid, event, payload) {
    var h = handlers.get(hid);
    if (h) h({ event: event, id: hid, payload: payload });
  }
  Object.defineProperty(window, '__vemoIpc', {
    value: Object.freeze({ invoke: invoke, listen: listen, __event: deliver }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

}  // namespace

// The template is filled in by text replacement; each placeholder may occur more than once.
std::string page_bridge_script() {
  std::string script(kPageBridge);
  // Every occurrence of each mark is replaced: @POST@ occurs twice in the template (the read and
  // the delete) and @LIMIT@ once, taking the decimal text of kMaxCallBytes.
  for (const auto& [mark, value] :
       {std::pair<std::string_view, std::string>{"@POST@", kPostFunction},
        {"@LIMIT@", std::to_string(kMaxCallBytes)}})
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at))
      script.replace(at, mark.size(), value);
  return script;
}

std::string js_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Same rendering for ordered JSON, which keeps object members in insertion order.
std::string js_value(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_script(const nlohmann::json& handler, std::string_view event,
                         const nlohmann::json& payload) {
  // Each part is a JSON literal; the event name is wrapped as a JSON string so its quotes and
  // backslashes are escaped. For handler 7, event "ready" and payload {"a":1} the result is
  // window.__vemoIpc && window.__vemoIpc.__event(7, "ready", {"a":1}); and a page without the
  // bridge skips the call.
  return subst("window.__vemoIpc && window.__vemoIpc.__event({}, {}, {});", js_value(handler),
               js_value(nlohmann::json(std::string(event))), js_value(payload));
}

}  // namespace vemo::fw::detail
