#include "framework/internal/bridge_scripts.hpp"

#include "base/text.hpp"

namespace vemo::fw::detail {

namespace {

// The page's own world. It holds nothing secret: a page script can read all of it.
constexpr std::string_view kPageBridge = R"JS((function () {
  if (window.__vemoIpc) return;
  var dispatch = window.dispatchEvent.bind(window);
  var CallEvent = window.CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var pending = new Map();
  var handlers = new Map();
  // Ids start somewhere new on every page, so a late answer meant for an earlier page finds nothing.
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
    return new Promise(function (resolve, reject) {
      var id = ++next;
      var name = String(cmd);
      var text;
      try {
        // The arguments travel as text of their own, so the call's envelope always reads.
        var argsText = stringify(args === undefined ? {} : args);
        text = stringify({ cmd: name, args: argsText, id: id });
        if (unpaired.test(text) || (typeof argsText === 'string' && unpaired.test(argsText))) {
          reject('invalid args for command `' + name + '`: a string holds an unpaired surrogate');
          return;
        }
        if (tooLarge(text)) {
          reject('invalid args for command `' + name + '`: the call is larger than ' + limit +
                 ' bytes');
          return;
        }
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new CallEvent('vemo-ipc-call', { detail: text }));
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
  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function deliver(hid, event, payload) {
    var h = handlers.get(hid);
    if (h) h({ event: event, id: hid, payload: payload });
  }
  // The relay hands each answer back as [id, ok, value], in an event on this window.
  window.addEventListener('vemo-ipc-answer', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    e.stopImmediatePropagation();
    var answer;
    try {
      answer = parse(text);
    } catch (x) {
      return;
    }
    settle(answer[0], answer[1], answer[2]);
  }, true);
  Object.defineProperty(window, '__vemoIpc', {
    value: Object.freeze({ invoke: invoke, listen: listen, __settle: settle, __event: deliver }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// The framework's isolated world: page scripts reach neither the handler nor the key. The key
// and the size limit are filled in by subst; the rest of the text holds no "{}".
constexpr std::string_view kRelay = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vemoIpc;
  if (!handler) return;
  // One string per call: the key and the origin, each ended by a line break, then the page's
  // text. A string costs far less to post and to read than an object of three.
  var prefix = '{}\n';
  var limit = {};
  var dispatch = window.dispatchEvent.bind(window);
  function answer(text) {
    if (typeof text === 'string') dispatch(new CustomEvent('vemo-ipc-answer', { detail: text }));
  }
  function ignore() {}
  // A call is an event the top window's own scripts dispatch on it: a frame of another origin
  // cannot dispatch events here, and a frame's own window is not this one.
  window.addEventListener('vemo-ipc-call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    e.stopImmediatePropagation();
    // Larger than any call may be in bytes: not worth carrying to the application at all.
    if (text.length > limit) return;
    // The answer comes back on this page's own promise: a later page never sees it.
    handler.postMessage(prefix + location.origin + '\n' + text).then(answer, ignore);
  }, true);
})();
)JS";

}  // namespace

std::string page_bridge_script() {
  std::string script(kPageBridge);
  const std::string_view mark = "@LIMIT@";
  script.replace(script.find(mark), mark.size(), std::to_string(kMaxCallBytes));
  return script;
}

std::string relay_script(std::string_view invoke_key) {
  return subst(kRelay, invoke_key, kMaxCallBytes);
}

std::string js_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string js_value(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_script(const nlohmann::json& handler, std::string_view event,
                         const nlohmann::json& payload) {
  return subst("window.__vemoIpc && window.__vemoIpc.__event({}, {}, {});", js_value(handler),
               js_value(nlohmann::json(std::string(event))), js_value(payload));
}

}  // namespace vemo::fw::detail
