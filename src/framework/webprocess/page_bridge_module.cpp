// Loaded by WebKit into every web process of the application. It gives the top frame's page
// world one native function, the page bridge's way to the application: each call goes out as a
// message of this page with the invoke key and the page's origin, neither of which the page can
// see or change, and its answer goes to the call's own function — only while the document that
// asked is still the one shown.
//
// Everything here runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>

#include "framework/internal/page_bridge_protocol.hpp"

namespace {

using namespace vemo::fw::detail;

std::string g_key;
gsize g_limit = 0;
WebKitScriptWorld* g_world = nullptr;  // ours: page scripts cannot reach into it

// One document of a page's top frame.
struct Document {
  explicit Document(WebKitWebPage* shown_by, WebKitFrame* frame) : page(shown_by) {
    g_weak_ref_init(&frame_ref, frame);
  }
  ~Document() { g_weak_ref_clear(&frame_ref); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  WebKitWebPage* page;  // cleared when the page shows another document or goes
  GWeakRef frame_ref;
  std::string origin;  // read on the first call
};

struct PageState {
  std::shared_ptr<Document> shown;
};

GQuark page_state_quark() {
  static const GQuark quark = g_quark_from_static_string("vemo-page-bridge");
  return quark;
}

void forget_page(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (state->shown) state->shown->page = nullptr;
  delete state;
}

PageState& state_of(WebKitWebPage* page) {
  auto* state = static_cast<PageState*>(g_object_get_qdata(G_OBJECT(page), page_state_quark()));
  if (!state) {
    state = new PageState;
    g_object_set_qdata_full(G_OBJECT(page), page_state_quark(), state, forget_page);
  }
  return *state;
}

// location.origin as a world of our own reads it: the page cannot stand in for it there.
std::string read_origin(Document& document) {
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&document.frame_ref));
  if (!frame) return {};
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, g_world);
  JSCValue* value = jsc_context_evaluate(js, "location.origin", -1);
  std::string origin;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    origin = text;
    g_free(text);
  }
  g_object_unref(value);
  g_object_unref(js);
  g_object_unref(frame);
  return origin;
}

// One call: the page's function that takes its outcome, (ok, text).
struct Call {
  Call(std::shared_ptr<Document> from, JSCValue* callback)
      : document(std::move(from)), done(JSC_VALUE(g_object_ref(callback))) {}
  ~Call() { g_object_unref(done); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void settle(bool ok, JSCValue* text) {
    JSCValue* result =
        jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }

  void refuse(const char* text) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text);
    settle(false, value);
    g_object_unref(value);
  }

  std::shared_ptr<Document> document;
  JSCValue* done;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  // A document no longer shown gets nothing: what it asked is no concern of the next one.
  if (call->document->page) {
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
      GBytes* bytes = g_variant_get_data_as_bytes(parameters);
      JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(call->done), bytes);
      g_bytes_unref(bytes);
      call->settle(std::strcmp(webkit_user_message_get_name(reply), kAnswerMessage) == 0, value);
      g_object_unref(value);
    } else {
      call->refuse(error ? error->message : "the application gave no answer");
    }
  }
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
}

// post(text, done): sends the call; done(ok, text) takes the answer or the refusal, once.
void post(JSCValue* text, JSCValue* done, gpointer data) {
  if (!jsc_value_is_function(done)) return;
  const auto& document = *static_cast<std::shared_ptr<Document>*>(data);
  auto call = std::make_unique<Call>(document, done);
  if (!document->page) return call->refuse("the page has gone");
  if (!jsc_value_is_string(text)) return call->refuse("a call is text");
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const auto* text_bytes = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size > g_limit) {
    g_bytes_unref(bytes);
    const std::string refusal = "the call is larger than " + std::to_string(g_limit) + " bytes";
    return call->refuse(refusal.c_str());
  }
  if (document->origin.empty()) document->origin = read_origin(*document);
  std::string message;
  message.reserve(g_key.size() + document->origin.size() + 2 + size);
  message.append(g_key).append(1, '\n').append(document->origin).append(1, '\n');
  message.append(text_bytes ? text_bytes : "", size);
  g_bytes_unref(bytes);
  webkit_web_page_send_message_to_view(
      document->page, webkit_user_message_new(kCallMessage, bytes_variant(std::move(message))),
      nullptr, on_reply, call.release());
}

void forget_document(gpointer data) {
  delete static_cast<std::shared_ptr<Document>*>(data);
}

// A new document in a frame: only the top frame's page world gets the function, bound to that
// document.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageState& state = state_of(page);
  if (state.shown) state.shown->page = nullptr;
  state.shown = std::make_shared<Document>(page, frame);
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(
      js, kPostFunction, G_CALLBACK(post), new std::shared_ptr<Document>(state.shown),
      forget_document, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(js, kPostFunction, function);
  g_object_unref(function);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               GVariant* data) {
  // Without its key the module gives the page nothing: every call would be discarded anyway.
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(kModuleDataType))) return;
  gchar* key = nullptr;
  guint64 limit = 0;
  g_variant_get(data, kModuleDataType, &key, &limit);
  g_key = key ? key : "";
  g_free(key);
  g_limit = limit;
  if (g_key.empty()) return;
  g_world = webkit_script_world_new_with_name("vemo-bridge");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
