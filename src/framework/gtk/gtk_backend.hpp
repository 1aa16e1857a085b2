#pragma once
// The GTK backend: the main loop's wake-up, windows, monitors, dialogs and the asset scheme.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/internal/app_core.hpp"
#include "framework/internal/backend.hpp"

namespace vemo::fw::detail {

class GtkBackend final : public Backend {
 public:
  // `module_dir`: where find_page_bridge_module() found the page bridge's module.
  GtkBackend(std::weak_ptr<AppCore> app, GtkApplication* application,
             const std::string& module_dir);
  ~GtkBackend() override;

  GtkApplication* application() const { return application_; }

  void wake_main_thread() override;
  Result<std::shared_ptr<WindowCore>> create_window(const std::shared_ptr<AppCore>& app,
                                                    WindowBuilder::Settings settings) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<PhysicalPosition> cursor_position() override;
  std::string toolkit_version() override;
  void run_until(const std::function<bool()>& done) override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> done) override;
  void pick_paths(const FileDialog& dialog, PathsDone done) override;
  void pick_save_path(const FileDialog& dialog, const std::string& default_name,
                      PathDone done) override;

 private:
  static gboolean on_wake(gpointer self);
  GtkWindow* dialog_parent() const;

  std::weak_ptr<AppCore> app_;
  GtkApplication* application_;
  WebKitWebContext* context_;
  std::atomic<bool> wake_pending_{false};
};

// The toolkit counts in logical pixels; the framework reports device pixels.
inline std::int32_t physical_signed(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}
inline std::uint32_t physical(int logical, double scale) {
  return logical <= 0 ? 0 : static_cast<std::uint32_t>(physical_signed(logical, scale));
}

// The folder that holds the page bridge's module for WebKit's web processes: the bundle's, or
// the build folder's for programs outside a bundle.
Result<std::string> find_page_bridge_module();

MonitorInfo monitor_info(GdkMonitor* monitor);
// Without a monitor, the display's first one: some displays name no primary monitor.
std::optional<MonitorInfo> monitor_info_or_first(GdkDisplay* display, GdkMonitor* monitor);

// The application's icon (premultiplied RGBA pixels) for every window, set a little later on
// the main thread.
void set_default_icon_soon(const std::shared_ptr<AppCore>& app);

}  // namespace vemo::fw::detail
