/*
 * A plug-in that keeps a map from window label to saved geometry: it reads the file once at setup,
 * applies a window's saved entry when the window becomes ready, captures a window as it closes and
 * every open window at exit, and writes the whole map back after each capture. `mutex_` guards
 * `file_` and `states_`. An empty `file_`, left when there is no data folder, makes capture and
 * save do nothing.
 */
#include "framework/window_state.hpp"

#include <cstdio>
#include <mutex>

#include "framework/internal/app_core.hpp"
#include "framework/internal/window_state_file.hpp"
#include "framework/paths.hpp"

namespace vemo::fw {

namespace {

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options) : options_(std::move(options)) {}

  std::string name() const override { return "window-state"; }

  Result<void> setup(const AppHandle& app) override {
    // Held weakly, so the plug-in does not keep the app alive.
    app_ = app.core().weak_from_this();
    // Without a data folder nothing is restored or saved.
    if (auto folder = app_data_dir(app)) {
      std::lock_guard lock(mutex_);
      file_ = *folder / options_.filename;
      states_ = detail::read_window_states(file_);
    }
    return {};
  }

  void on_window_ready(const Window& window) override {
    std::optional<detail::WindowState> saved;
    {
      std::lock_guard lock(mutex_);
      // The saved entry is copied out under the lock, so the window is changed without holding it.
      if (auto it = states_.find(window.label()); it != states_.end()) saved = it->second;
    }
    auto app = app_.lock();
    if (!saved || !app) return;
    // The monitors are passed so that a saved position off every current screen is not applied.
    detail::apply_window_state(window.core(), *saved, options_.flags, app->backend().monitors());
  }

  void on_window_closing(const Window& window) override {
    capture(window);
    save();
  }

  void on_run_event(const AppHandle& app, const RunEvent& event) override {
    if (!std::holds_alternative<Exit>(event)) return;
    for (const auto& window : app.windows())
      if (!window.core().closed()) capture(window);
    save();
  }

 private:
  void capture(const Window& window) {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    // A label seen for the first time gets a default entry; the previous entry is passed in, so
    // fields the flags leave out keep their saved values.
    auto& state = states_[window.label()];
    state = detail::capture_window_state(window.core(), options_.flags, state);
  }

  void save() {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    // A failed write is only reported on standard error; the in-memory states stay as captured.
    if (auto written = detail::write_window_states(file_, states_); !written)
      std::fprintf(stderr, "could not save the window state: %s\n", written.error().c_str());
  }

  WindowStateOptions options_;
  std::weak_ptr<detail::AppCore> app_;
  std::mutex mutex_;
  std::filesystem::path file_;
  detail::WindowStates states_;
};

}  // namespace

std::shared_ptr<Plugin> window_state_plugin(WindowStateOptions options) {
  return std::make_shared<WindowStatePlugin>(std::move(options));
}

}  // namespace vemo::fw
