/*
 * Implements a window as a top-level GTK window holding a vertical box, with an optional menu bar
 * above a WebKit web view. create builds the widgets, installs the page scripts before the view
 * exists and connects static signal handlers that receive the raw GtkWindowCore pointer. Messages
 * from the page are decoded, dispatched to the app and answered through reply_to; response
 * navigations pass through the window's filter, and failed loads may show the window's own failure
 * page. Window-state events keep state_, and configure events record the normal size and position
 * while the window is shown in its normal state.
 */
#include "framework/gtk/gtk_window.hpp"

#include <algorithm>
#include <cmath>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_guard.hpp"
#include "framework/gtk/gtk_menu.hpp"
#include "framework/gtk/timing_marks.hpp"
#include "framework/internal/bridge_scripts.hpp"
#include "framework/internal/dispatcher.hpp"
#include "framework/internal/page_bridge_protocol.hpp"

namespace vemo::fw::detail {

namespace {

// Scripts run in the top frame only and at document start, so they exist before any page script. A
// world name selects a separate script world; every call here passes nullptr, the page's own
// world. The manager keeps its own reference, so ours is dropped at once.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Marks the start of a navigation with the requested URI.
void timing_mark_request(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  timing_mark("page-requested",
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
}

// Idle callback that drops one reference and runs only once.
gboolean release_object(gpointer object) {
  g_object_unref(object);
  return G_SOURCE_REMOVE;
}

// The reply answers on the main thread; whatever thread lets go of the message last, it is let
// go of there too.
RelayReply reply_to(WebKitUserMessage* message) {
  // The deleter queues the unref on the default main context, so it runs there even when the last
  // copy of the reply dies on another thread; on the main thread it runs at once.
  std::shared_ptr<WebKitUserMessage> held(
      WEBKIT_USER_MESSAGE(g_object_ref(message)),
      [](WebKitUserMessage* m) { g_main_context_invoke(nullptr, release_object, m); });
  return [held = std::move(held)](bool ok, std::string text) {
    // ok picks the answer or the refused message name; the text travels as a byte string.
    webkit_user_message_send_reply(held.get(),
                                   webkit_user_message_new(ok ? kAnswerMessage : kRefusedMessage,
                                                           bytes_variant(std::move(text))));
  };
}

// Heap holder for a script call's callback, owned by on_script_done once the call finishes.
struct ScriptCall {
  std::function<void(Result<std::string>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Taken into a unique_ptr before anything else, so the holder is freed on every path.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  guarded([&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    // A failure that comes without an error still reports a message, so done gets a reason either
    // way.
    if (!value) {
      std::string message = error ? error->message : "the script failed";
      if (error) g_error_free(error);
      call->done(fail(std::move(message)));
      return;
    }
    // The result becomes JSON text: a function returning 3 gives "3"; one returning undefined, or
    // a value for which no JSON text comes back, gives "null".
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      if (text) {
        json = text;
        g_free(text);
      }
    }
    g_object_unref(value);
    call->done(std::move(json));
  });
}

// Failures that only say the load was stopped: by a newer navigation, by the filter refusing its
// response, or by a response the web view hands on rather than shows.
bool load_was_stopped(const GError* error) {
  // A null error counts as stopped, so on_load_failed never reads a message from one.
  return error == nullptr ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

}  // namespace

// Builds the window, its web view and optional menu bar; the returned core owns the GTK window,
// which its destructor destroys. Handlers are connected with the raw core pointer, so they rely on
// the core outliving the widgets.
Result<std::shared_ptr<WindowCore>> GtkWindowCore::create(const std::shared_ptr<AppCore>& app,
                                                          GtkApplication* application,
                                                          WebKitWebContext* context,
                                                          WindowBuilder::Settings settings) {
  auto core = std::make_shared<GtkWindowCore>(settings.label, app);
  core->filter_ = std::move(settings.navigation_filter);
  core->failure_page_ = std::move(settings.load_failure_page);

  core->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (application) gtk_window_set_application(core->window_, application);
  gtk_window_set_title(core->window_, settings.title.c_str());
  // The requested size is logical and is rounded to whole pixels.
  gtk_window_set_default_size(core->window_,
                              static_cast<int>(std::lround(settings.inner_size.width)),
                              static_cast<int>(std::lround(settings.inner_size.height)));
  // Only a minimum is hinted; no maximum is set.
  if (settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(settings.min_inner_size->width));
    hints.min_height = static_cast<int>(std::lround(settings.min_inner_size->height));
    gtk_window_set_geometry_hints(core->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Scripts go in before the view is made, because the view takes its content manager at
  // construction; the view keeps its own reference, so ours is dropped right after.
  core->install_content(manager, settings);
  core->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_signal_connect(core->view_, "user-message-received", G_CALLBACK(on_user_message), core.get());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Only an app with a menu gets a bar; the window holds the accelerator group, so our reference
  // is dropped once the bar is built.
  if (app->menu) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(core->window_, accelerators);
    GtkWidget* bar = build_menu_bar(*app->menu, app, core, accelerators);
    g_object_unref(accelerators);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(core->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(core->window_), box);
  gtk_widget_show_all(box);

  g_signal_connect(core->window_, "delete-event", G_CALLBACK(on_delete), core.get());
  g_signal_connect(core->window_, "configure-event", G_CALLBACK(on_configure), core.get());
  g_signal_connect(core->window_, "window-state-event", G_CALLBACK(on_window_state), core.get());
  g_signal_connect(core->window_, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(core->view_, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  g_signal_connect(core->view_, "load-changed", G_CALLBACK(on_load_changed), core.get());
  g_signal_connect(core->view_, "load-failed", G_CALLBACK(on_load_failed), core.get());

  // Seeds the normal size from the requested size, so normal_inner_size has an answer before the
  // window has ever been measured in its normal state.
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(core->window_));
  core->normal_size_ = PhysicalSize{physical(static_cast<int>(settings.inner_size.width), scale),
                                    physical(static_cast<int>(settings.inner_size.height), scale)};
  return std::shared_ptr<WindowCore>(core);
}

// Injection order: the page bridge first, then the app's plugin scripts, then this window's own
// scripts, all at document start.
void GtkWindowCore::install_content(WebKitUserContentManager* manager,
                                    const WindowBuilder::Settings& settings) {
  auto app = this->app();
  add_script(manager, page_bridge_script(), nullptr);
  for (const auto& script : app->plugin_scripts())
    add_script(manager, script, nullptr);
  for (const auto& script : settings.scripts)
    add_script(manager, script, nullptr);
}

// After close window_ is null, so the widget is destroyed only once.
GtkWindowCore::~GtkWindowCore() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Starts the load and returns at once; failures arrive later through on_load_failed.
Result<void> GtkWindowCore::navigate(const std::string& url) {
  timing_mark("navigate", url.c_str());
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

// Fire and forget: the result and any error are not read.
Result<void> GtkWindowCore::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

// on_script_done frees the ScriptCall and hands done the result as JSON text or a failure.
void GtkWindowCore::call_script(const std::string& body,
                                std::function<void(Result<std::string>)> done) {
  auto* call = new ScriptCall{std::move(done)};
  webkit_web_view_call_async_javascript_function(view_, body.data(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_script_done, call);
}

// Empty string while the view has no URI.
std::string GtkWindowCore::url() {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

std::string GtkWindowCore::title() {
  const char* title = gtk_window_get_title(window_);
  return title ? title : "";
}

void GtkWindowCore::set_visible(bool visible) {
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window_));
  } else {
    gtk_widget_hide(GTK_WIDGET(window_));
  }
}

// Repeat calls do nothing once closed. A shared reference keeps the core alive while the app is
// told: window_closing comes before the core is marked closed and window_closed after the widget
// is gone. The pointers are cleared before the destroy so the destructor does not destroy again.
void GtkWindowCore::close() {
  if (closed()) return;
  auto self = shared_from_this();
  auto app = this->app();
  if (app) app->window_closing(self);
  mark_closed();
  GtkWidget* window = GTK_WIDGET(window_);
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(window);
  if (app) app->window_closed(this);
}

// GTK's scale factor is a whole number.
double GtkWindowCore::scale_factor() {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

PhysicalSize GtkWindowCore::inner_size() {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const double scale = scale_factor();
  return {physical(width, scale), physical(height, scale)};
}

// Uses the frame extents, decorations included, once the window has a GdkWindow; before that it
// falls back to the inner size.
PhysicalSize GtkWindowCore::outer_size() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const double scale = scale_factor();
  return {physical(frame.width, scale), physical(frame.height, scale)};
}

// The origin of the window's GdkWindow in screen coordinates; before that window exists, the outer
// position is returned.
PhysicalPosition GtkWindowCore::inner_position() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return outer_position();
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const double scale = scale_factor();
  return {physical_signed(x, scale), physical_signed(y, scale)};
}

PhysicalPosition GtkWindowCore::outer_position() {
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  const double scale = scale_factor();
  return {physical_signed(x, scale), physical_signed(y, scale)};
}

// Uses the monitor under the window, or the primary one before the window has a GdkWindow.
std::optional<MonitorInfo> GtkWindowCore::current_monitor() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  return monitor_info_or_first(display, monitor);
}

bool GtkWindowCore::is_visible() {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}
bool GtkWindowCore::is_maximized() {
  return gtk_window_is_maximized(window_);
}
// Minimized, full-screen and above-others flags come from the last window-state event, not from a
// fresh query.
bool GtkWindowCore::is_minimized() {
  return state_ & GDK_WINDOW_STATE_ICONIFIED;
}
bool GtkWindowCore::is_fullscreen() {
  return state_ & GDK_WINDOW_STATE_FULLSCREEN;
}
bool GtkWindowCore::is_decorated() {
  return gtk_window_get_decorated(window_);
}
bool GtkWindowCore::is_focused() {
  return gtk_window_is_active(window_);
}
bool GtkWindowCore::is_resizable() {
  return gtk_window_get_resizable(window_);
}
bool GtkWindowCore::is_closable() {
  return gtk_window_get_deletable(window_);
}
bool GtkWindowCore::is_enabled() {
  return gtk_widget_get_sensitive(GTK_WIDGET(window_));
}
bool GtkWindowCore::is_always_on_top() {
  return state_ & GDK_WINDOW_STATE_ABOVE;
}

// Sizes that round to zero or less are ignored, e.g. 0.4 rounds to 0. The default size applies
// before the window is shown, and resize applies once it is.
void GtkWindowCore::set_inner_size(LogicalSize size) {
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  if (width <= 0 || height <= 0) return;
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
  // A maximized or full-screen window takes this size when it returns to its normal state.
  const double scale = scale_factor();
  normal_size_ = PhysicalSize{physical(width, scale), physical(height, scale)};
}

// The position is physical and GTK's is logical: at scale 2, x 301 moves to lround(150.5) = 151.
// The requested position is also kept as the normal position.
void GtkWindowCore::set_outer_position(PhysicalPosition position) {
  const double scale = scale_factor();
  gtk_window_move(window_, static_cast<int>(std::lround(position.x / scale)),
                  static_cast<int>(std::lround(position.y / scale)));
  normal_position_ = position;
}

void GtkWindowCore::set_maximized(bool maximized) {
  if (maximized) {
    gtk_window_maximize(window_);
  } else {
    gtk_window_unmaximize(window_);
  }
}

void GtkWindowCore::set_fullscreen(bool fullscreen) {
  if (fullscreen) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

void GtkWindowCore::set_decorations(bool decorated) {
  gtk_window_set_decorated(window_, decorated);
}

// Starts a move drag with button 1 from where the pointer is now, in screen coordinates; fails
// when the window is hidden or the display has no pointer.
Result<void> GtkWindowCore::start_dragging() {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return fail("the window is not shown");
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("there is no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

// Refreshes the stored value first when the window is in its normal state; otherwise answers the
// last size measured there or set.
std::optional<PhysicalSize> GtkWindowCore::normal_inner_size() {
  remember_normal_geometry();
  return normal_size_;
}

std::optional<PhysicalPosition> GtkWindowCore::normal_outer_position() {
  remember_normal_geometry();
  return normal_position_;
}

// Only a visible window in its normal state is measured, so a maximized, full-screen or minimized
// size never replaces the normal one.
void GtkWindowCore::remember_normal_geometry() {
  if (!is_visible() || is_maximized() || is_fullscreen() || is_minimized()) return;
  normal_size_ = inner_size();
  normal_position_ = outer_position();
}

// The view's top-left corner in the window's own coordinates, which is how far the menu bar pushes
// it down.
PhysicalPosition GtkWindowCore::webview_position() {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(window_), 0, 0, &x, &y);
  const double scale = scale_factor();
  return {physical_signed(x, scale), physical_signed(y, scale)};
}

PhysicalSize GtkWindowCore::webview_size() {
  GtkAllocation allocation{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
  const double scale = scale_factor();
  return {physical(allocation.width, scale), physical(allocation.height, scale)};
}

// Dark when the dark preference is set or the theme name contains "dark" in any case: the name is
// lowered letter by letter during the search, so "Adwaita-dark" counts.
std::string GtkWindowCore::theme() {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const std::string_view theme_name = name ? name : "";
  const bool dark_name =
      !std::ranges::search(theme_name, std::string_view("dark"), {}, ascii_lower<char>).empty();
  g_free(name);
  return prefer_dark || dark_name ? "dark" : "light";
}

// Returns TRUE so GTK does not destroy the window itself; close does that after telling the app.
gboolean GtkWindowCore::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<GtkWindowCore*>(self)->close(); });
  return TRUE;
}

// A navigation action does not say which frame it is for, so the filter judges a navigation
// when its response arrives, which does: a page it refuses is never committed to the top frame.
gboolean GtkWindowCore::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  // FALSE leaves the decision to WebKit's default handling.
  gboolean handled = FALSE;
  guarded([&] {
    auto* core = static_cast<GtkWindowCore*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) timing_mark_request(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // One window per page: requests for new windows go nowhere.
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
      return;
    }
    // Only responses are judged, and only when a filter is set.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !core->filter_) return;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Subframe loads and subresources pass without being judged.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // A response without a URI is judged as the empty string.
    if (!core->filter_(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
    }
  });
  return handled;
}

// A refused address that could not even be reached shows no error page in its place. Any other
// address that fails shows the window's own page for it: the web view's error page sits at
// about:blank with nothing on it to go back by.
gboolean GtkWindowCore::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri,
                                       GError* error, gpointer self) {
  // Returning TRUE keeps WebKit's own error page from showing.
  gboolean handled = FALSE;
  guarded([&] {
    auto* core = static_cast<GtkWindowCore*>(self);
    const std::string address = uri ? uri : "";
    // A load the filter refused also ends here; it is handled by showing nothing at all.
    if (core->filter_ && !core->filter_(address)) {
      handled = TRUE;
      return;
    }
    // With no failure page, no URI, or a load that was only stopped, WebKit handles the failure as
    // usual.
    if (!core->failure_page_ || !uri || load_was_stopped(error)) return;
    const std::string page = core->failure_page_(address, error->message ? error->message : "");
    // The page is shown under the failing URI, so the view keeps that address rather than
    // about:blank.
    webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
    handled = TRUE;
  });
  return handled;
}

gboolean GtkWindowCore::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  // Messages under any other name are left to other handlers.
  if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return FALSE;
  guarded([&] {
    auto* core = static_cast<GtkWindowCore*>(self);
    auto app = core->app();
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Parameters must be a byte string; anything else, a closed window or an app that is gone
    // drops the message.
    if (!app || core->closed() || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING))
      return;
    gsize size = 0;
    // The bytes are copied with their length, so the data need not end in a zero byte.
    const auto* bytes =
        static_cast<const char*>(g_variant_get_fixed_array(parameters, &size, sizeof(char)));
    dispatch_relayed(*app, std::static_pointer_cast<WindowCore>(core->shared_from_this()),
                     read_relayed(std::string(bytes ? bytes : "", size)), reply_to(message));
  });
  // Answered, maybe later; a message dropped unanswered fails the page's call.
  return TRUE;
}

void GtkWindowCore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  guarded([&] {
    auto* core = static_cast<GtkWindowCore*>(self);
    // A committed load tells the core that a new page is in place.
    if (event == WEBKIT_LOAD_COMMITTED) core->page_committed();
    if (event == WEBKIT_LOAD_FINISHED) timing_mark("page-loaded", core->url().c_str());
  });
}

// Each move or resize records the normal geometry when the window is in its normal state; FALSE
// lets the event go on.
gboolean GtkWindowCore::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<GtkWindowCore*>(self)->remember_normal_geometry(); });
  return FALSE;
}

gboolean GtkWindowCore::on_map(GtkWidget*, GdkEvent*, gpointer) {
  timing_mark("window-shown");
  return FALSE;
}

// Kept for is_minimized, is_fullscreen and is_always_on_top; FALSE lets other handlers see the
// event.
gboolean GtkWindowCore::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowCore*>(self)->state_ = event->new_window_state;
  return FALSE;
}

}  // namespace vemo::fw::detail
