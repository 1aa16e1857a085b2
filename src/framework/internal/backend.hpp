#pragma once
// What the framework needs of a windowing toolkit beyond single windows.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "framework/dialog.hpp"
#include "framework/internal/window_core.hpp"
#include "framework/menu.hpp"
#include "framework/window.hpp"

namespace vemo::fw::detail {

class Backend {
 public:
  virtual ~Backend() = default;

  // Makes the loop run the job on the main thread soon. Called with the queue's lock not held.
  virtual void wake_main_thread() = 0;

  // On the main thread: opens a window with the settings and the scripts in place.
  virtual Result<std::shared_ptr<WindowCore>> create_window(const std::shared_ptr<AppCore>& app,
                                                            WindowBuilder::Settings settings) = 0;

  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<PhysicalPosition> cursor_position() = 0;
  // The toolkit's and web engine's versions, for the "app" family.
  virtual std::string toolkit_version() = 0;

  // On the main thread: runs the loop's iterations until `done` says so (a modal wait).
  virtual void run_until(const std::function<bool()>& done) = 0;

  // Dialogs, opened on the main thread; `done` runs there once the user has answered.
  using PathsDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
  using PathDone = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool)> done) = 0;
  virtual void pick_paths(const FileDialog& dialog, PathsDone done) = 0;
  virtual void pick_save_path(const FileDialog& dialog, const std::string& default_name,
                              PathDone done) = 0;
};

}  // namespace vemo::fw::detail
