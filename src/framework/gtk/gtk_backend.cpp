/*
 * GTK and WebKitGTK implementation of Backend. The constructor registers the asset scheme and
 * gives WebKit's web processes the page bridge module's folder and the invoke key.
 * on_asset_request then answers scheme requests from the app's assets. Wake-ups from any thread
 * collapse into one idle callback that runs posted jobs on the main loop. Monitor and cursor
 * values are turned from the toolkit's logical pixels into device pixels by physical and
 * physical_signed. Dialogs are parented on the first visible open window, and the icon pixbuf is
 * built on the blocking pool and set later on the main thread.
 */
#include "framework/gtk/gtk_backend.hpp"

#include <cmath>
#include <filesystem>

#include "base/percent_encoding.hpp"
#include "base/text.hpp"
#include "framework/asset_protocol.hpp"
#include "framework/gtk/gtk_dialogs.hpp"
#include "framework/gtk/gtk_guard.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/internal/bridge_scripts.hpp"
#include "framework/internal/page_bridge_protocol.hpp"
#include "runtime/runtime.hpp"

namespace vemo::fw::detail {

namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  guarded([&] {
    auto* app = static_cast<AppCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    AssetResponse response;
    const std::string prefix = std::string(kAssetOrigin) + "/";
    const std::string address = uri ? uri : "";
    // Only the exact origin or addresses below it are served; any other address on the scheme
    // keeps a default-constructed AssetResponse.
    if (address == kAssetOrigin || address.starts_with(prefix))
      response = serve_asset(app->assets(), percent_decode(raw_path ? raw_path : "/"));
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    // The reason text is "OK" for 200 and "Not Found" for every other status.
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                          response.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(reply, response.mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // The local references are dropped once the response has been handed to the request.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// Serves the embedded assets on the framework's scheme for every web view of the context.
void register_asset_scheme(WebKitWebContext* context, const std::shared_ptr<AppCore>& app) {
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, app.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is marked secure and CORS-enabled for every web view of the context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

constexpr const char* kPageBridgeModule = "libvemo_page_bridge.so";

}  // namespace

Result<std::string> find_page_bridge_module() {
  namespace fs = std::filesystem;
  // The bundle's own first: Contents/Frameworks/web-extensions beside Contents/MacOS.
  const fs::path bundled =
      fs::path(executable_path()).parent_path().parent_path() / "Frameworks" / "web-extensions";
  std::vector<fs::path> places{bundled};
#ifdef VEMO_BUILD_WEB_EXTENSIONS_DIR
  // The build folder is appended after the bundle's, so a bundled module wins.
  places.emplace_back(VEMO_BUILD_WEB_EXTENSIONS_DIR);
#endif
  std::string looked;
  for (const auto& place : places) {
    std::error_code ec;
    if (fs::is_regular_file(place / kPageBridgeModule, ec)) return place.string();
    // Collects every folder tried, comma separated, for the error message.
    looked += (looked.empty() ? "" : ", ") + place.string();
  }
  return fail(subst("the page bridge's module {} is in none of: {}", kPageBridgeModule, looked));
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // A monitor 1280 logical pixels wide at scale 2 is reported as 2560 device pixels; its origin is
  // scaled the same way.
  return MonitorInfo{model ? model : "",
                     {physical(area.width, scale), physical(area.height, scale)},
                     {physical_signed(area.x, scale), physical_signed(area.y, scale)},
                     scale};
}

std::optional<MonitorInfo> monitor_info_or_first(GdkDisplay* display, GdkMonitor* monitor) {
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

GtkBackend::GtkBackend(std::weak_ptr<AppCore> app, GtkApplication* application,
                       const std::string& module_dir)
    : app_(std::move(app)), application_(application), context_(webkit_web_context_get_default()) {
  auto core = app_.lock();
  // If the core is already gone, the context gets neither the scheme nor the page bridge's setup.
  if (!core) return;
  register_asset_scheme(context_, core);
  // Every web process loads the page bridge's module with the key; no page ever holds it.
  webkit_web_context_set_web_extensions_directory(context_, module_dir.c_str());
  // kModuleDataType describes the packed pair: the invoke key and kMaxCallBytes.
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new(kModuleDataType, core->invoke_key().c_str(),
                              static_cast<guint64>(kMaxCallBytes)));
}

GtkBackend::~GtkBackend() = default;

namespace {

// Straight alpha, scaled to 256 pixels: some tens of milliseconds for the 1024-pixel icon.
std::shared_ptr<GdkPixbuf> icon_pixbuf(const config::IconImage& icon) {
  // Returns null for a zero size or too few bytes, for example fewer than 16 for a 2 by 2 icon.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GdkPixbuf* full = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                   static_cast<int>(icon.height));
  if (!full) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(full);
  guchar* pixels = gdk_pixbuf_get_pixels(full);
  // The pixbuf wants straight alpha; the icon's colours are multiplied by it.
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const std::uint8_t* in = &icon.rgba[(std::size_t(y) * icon.width + x) * 4];
      guchar* out = pixels + std::size_t(y) * stride + x * 4;
      const unsigned alpha = in[3];
      for (int c = 0; c < 3; ++c)
        out[c] = alpha == 0 ? 0 : static_cast<guchar>(std::min(255u, in[c] * 255u / alpha));
      out[3] = static_cast<guchar>(alpha);
    }
  }
  // If scaling fails the full-size pixbuf is kept and returned instead.
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 256, 256, GDK_INTERP_BILINEAR);
  if (small) g_object_unref(full);
  // The shared_ptr releases the pixbuf with g_object_unref when its last owner goes.
  return std::shared_ptr<GdkPixbuf>(small ? small : full, g_object_unref);
}

}  // namespace

void set_default_icon_soon(const std::shared_ptr<AppCore>& app) {
  // The window's first paint does not need the icon: it is made on the blocking pool and set
  // on the main thread, which gives it to the windows already open as well.
  rt::spawn([weak = std::weak_ptr<AppCore>(app)]() -> rt::Task<void> {
    // Named before the await: GCC 12 destroys a closure made inside a co_await expression twice,
    // which would release the weak reference twice.
    auto make = [weak] {
      // Only a weak reference is captured, so the pending task does not keep the core alive; the
      // icon is read again on the pool thread.
      auto core = weak.lock();
      return core && core->icon() ? icon_pixbuf(*core->icon()) : nullptr;
    };
    auto pixbuf = co_await rt::run_blocking(std::move(make));
    auto core = weak.lock();
    // Nothing is set when the icon could not be made or the core has gone meanwhile.
    if (!pixbuf || !core) co_return;
    (void)core->post([pixbuf] { gtk_window_set_default_icon(pixbuf.get()); });
  });
}

void GtkBackend::wake_main_thread() {
  // The exchange lets only the first of several calls schedule an idle source until on_wake clears
  // the flag.
  if (!wake_pending_.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
}

gboolean GtkBackend::on_wake(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  // Cleared before the jobs run, so a job posted while run_posted_jobs works schedules a fresh
  // wake instead of being left waiting.
  backend->wake_pending_.store(false);
  guarded([&] {
    if (auto app = backend->app_.lock()) app->run_posted_jobs();
  });
  // One-shot: each wake schedules its own source.
  return G_SOURCE_REMOVE;
}

Result<std::shared_ptr<WindowCore>> GtkBackend::create_window(const std::shared_ptr<AppCore>& app,
                                                              WindowBuilder::Settings settings) {
  return GtkWindowCore::create(app, application_, context_, std::move(settings));
}

std::vector<MonitorInfo> GtkBackend::monitors() {
  std::vector<MonitorInfo> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    all.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return all;
}

std::optional<MonitorInfo> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  return monitor_info_or_first(display, gdk_display_get_primary_monitor(display));
}

std::optional<PhysicalPosition> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  // GDK gives the pointer position in logical pixels; it is scaled by the factor of the monitor
  // under it, or 1 when no monitor is found there.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{physical_signed(x, scale), physical_signed(y, scale)};
}

std::string GtkBackend::toolkit_version() {
  return subst("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
               gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
               webkit_get_micro_version());
}

void GtkBackend::run_until(const std::function<bool()>& done) {
  // done is checked before each blocking iteration, so a condition already true returns without
  // pumping the loop.
  while (!done())
    g_main_context_iteration(nullptr, TRUE);
}

GtkWindow* GtkBackend::dialog_parent() const {
  auto app = app_.lock();
  if (!app) return nullptr;
  // Picks the first window, in all_windows order, that is still open and visible; the result is
  // null when there is none.
  for (const auto& window : app->all_windows()) {
    auto* gtk = dynamic_cast<GtkWindowCore*>(window.get());
    if (gtk && !gtk->closed() && gtk->is_visible()) return gtk->window();
  }
  return nullptr;
}

void GtkBackend::show_message(const MessageDialog& dialog, std::function<void(bool)> done) {
  open_message_dialog(dialog_parent(), dialog, std::move(done));
}

void GtkBackend::pick_paths(const FileDialog& dialog, PathsDone done) {
  open_path_picker(dialog_parent(), dialog, std::move(done));
}

void GtkBackend::pick_save_path(const FileDialog& dialog, const std::string& default_name,
                                PathDone done) {
  open_save_picker(dialog_parent(), dialog, default_name, std::move(done));
}

}  // namespace vemo::fw::detail
