#pragma once
// The GTK backend's window: a GtkWindow holding the menu bar and one WebKitWebView, with the
// page bridge, the plug-ins' and the window's scripts, and the navigation filter in place.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "framework/internal/app_core.hpp"
#include "framework/internal/window_core.hpp"
#include "framework/window.hpp"

namespace vemo::fw::detail {

class GtkWindowCore final : public WindowCore {
 public:
  // Built hidden and without a page; the framework shows it and loads the start address.
  static Result<std::shared_ptr<WindowCore>> create(const std::shared_ptr<AppCore>& app,
                                                    GtkApplication* application,
                                                    WebKitWebContext* context,
                                                    WindowBuilder::Settings settings);

  GtkWindowCore(std::string label, std::weak_ptr<AppCore> app)
      : WindowCore(std::move(label), std::move(app)) {}
  ~GtkWindowCore() override;

  Result<void> navigate(const std::string& url) override;
  Result<void> eval(const std::string& script) override;
  void call_script(const std::string& body, std::function<void(Result<std::string>)> done) override;
  std::string url() override;
  std::string title() override;
  void set_visible(bool visible) override;
  void close() override;

  PhysicalSize inner_size() override;
  PhysicalSize outer_size() override;
  PhysicalPosition inner_position() override;
  PhysicalPosition outer_position() override;
  double scale_factor() override;
  std::optional<MonitorInfo> current_monitor() override;

  bool is_visible() override;
  bool is_maximized() override;
  bool is_minimized() override;
  bool is_fullscreen() override;
  bool is_decorated() override;
  bool is_focused() override;
  bool is_resizable() override;
  bool is_closable() override;
  bool is_enabled() override;
  bool is_always_on_top() override;

  void set_inner_size(LogicalSize size) override;
  void set_outer_position(PhysicalPosition position) override;
  void set_maximized(bool maximized) override;
  void set_fullscreen(bool fullscreen) override;
  void set_decorations(bool decorated) override;
  Result<void> start_dragging() override;
  std::optional<PhysicalSize> normal_inner_size() override;
  std::optional<PhysicalPosition> normal_outer_position() override;
  PhysicalPosition webview_position() override;
  PhysicalSize webview_size() override;
  std::string theme() override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }

 private:
  void install_content(WebKitUserContentManager* manager, const WindowBuilder::Settings& settings);
  // Only while shown in the normal state: other states' geometry is not what a launch restores.
  void remember_normal_geometry();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NavigationFilter filter_;
  LoadFailurePage failure_page_;
  GdkWindowState state_ = GdkWindowState(0);
  // What the window returns to when it leaves the maximized or full-screen state: its last
  // normal geometry, or the size and position asked for since.
  std::optional<PhysicalSize> normal_size_;
  std::optional<PhysicalPosition> normal_position_;
};

}  // namespace vemo::fw::detail
