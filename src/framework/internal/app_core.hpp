#pragma once
// The application's shared state behind every AppHandle: what the context held, the plug-ins and
// hooks, the open windows, the main-thread job queue and the exit path. Backend-neutral: the
// toolkit is reached through `Backend` and `WindowCore`.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/admission.hpp"
#include "config/context.hpp"
#include "framework/app_builder.hpp"
#include "framework/app_handle.hpp"
#include "framework/internal/backend.hpp"
#include "framework/internal/event_hub.hpp"
#include "framework/internal/window_core.hpp"
#include "framework/managed_state.hpp"

namespace vemo::fw::detail {

struct Hooks {
  MenuBuilder menu;
  MenuEventListener menu_listener;
  CommandHandler invoke_handler;
  SetupHook setup;
};

// How the process ends after the exit event; replaced in tests.
using ProcessEnd = std::function<void(std::optional<std::int32_t> code)>;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  // `plugins` are the application's; the framework's own families come before them.
  AppCore(config::Context context, std::vector<std::shared_ptr<Plugin>> plugins, Hooks hooks,
          std::string invoke_key);
  ~AppCore();

  void set_backend(std::unique_ptr<Backend> backend);
  Backend& backend() { return *backend_; }
  void set_process_end(ProcessEnd end) { process_end_ = std::move(end); }

  AppHandle handle() { return AppHandle(shared_from_this()); }

  const config::AppConfig& config() const { return configuration_; }
  const config::PackageDetails& package() const { return package_; }
  const std::optional<config::IconImage>& icon() const { return icon_; }
  const config::AssetSource& assets() const { return *assets_; }
  const std::string& invoke_key() const { return invoke_key_; }
  ManagedState& state() { return state_; }
  EventHub& events() { return events_; }
  const Hooks& hooks() const { return hooks_; }

  // The admission rule over the rules, under their lock.
  Result<std::vector<const config::CommandGrant*>> admit(const config::CommandRequest& request);

  // Every plug-in, the framework's own families first; a family by name.
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  std::shared_ptr<Plugin> find_plugin(std::string_view name) const;
  // Scripts every page gets from the plug-ins, in registration order.
  std::vector<std::string> plugin_scripts() const;

  // The menu the builder made, when there is one.
  std::optional<Menu> menu;

  // Main-thread jobs. `post` refuses once the queue is closed (the loop is gone).
  bool post(std::function<void()> job);
  // At once on the main thread, else posted; false when it could not be posted.
  bool run_on_main_thread(std::function<void()> job);
  // The script runs in the window's page only while that page is still the one of
  // `page_generation`: a later page must never receive what an earlier one was owed.
  void eval_in_page(std::weak_ptr<WindowCore> window, std::uint64_t page_generation,
                    std::string script);
  void run_posted_jobs();  // on the main thread, when the backend was woken
  void close_main_queue();

  // Windows, by label.
  Result<void> add_window(std::shared_ptr<WindowCore> window);
  // False when that window was not the one open under its label.
  bool remove_window(const WindowCore* window);
  std::shared_ptr<WindowCore> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WindowCore>> all_windows() const;

  // Run events, all on the main thread.
  void set_run_handler(RunEventHandler handler) { run_handler_ = std::move(handler); }
  // Plug-in set-ups, the application's set-up hook, then the ready event. An error is the
  // set-up's text.
  Result<void> start();
  void opened(std::vector<std::string> urls);
  void menu_clicked(const std::string& id);
  void request_exit(std::optional<std::int32_t> code);
  // A window is about to close: the plug-ins see it while its geometry is still there.
  void window_closing(const std::shared_ptr<WindowCore>& window);
  // A window has gone; the last one asks to exit without a code.
  void window_closed(const WindowCore* window);
  // The exit event, then the process ends (or starts again for the restart code).
  void finish(std::optional<std::int32_t> code);
  bool exiting() const { return exiting_.load(); }

 private:
  void deliver(RunEvent& event);

  config::AppConfig configuration_;
  config::PackageDetails package_;
  std::optional<config::IconImage> icon_;
  std::unique_ptr<config::AssetSource> assets_;
  std::mutex rules_mutex_;
  config::AccessRules rules_;
  config::LocalPages local_pages_;
  std::string invoke_key_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  Hooks hooks_;
  std::unique_ptr<Backend> backend_;
  ProcessEnd process_end_;
  ManagedState state_;
  EventHub events_;
  RunEventHandler run_handler_;

  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  bool jobs_closed_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows_;

  std::atomic<bool> exiting_{false};
};

// Sets the calling thread as the main thread (done by the builder).
void mark_main_thread();

// A fresh per-launch invoke key: 32 lowercase hex digits.
std::string make_invoke_key();

// The process's own arguments, as /proc/self/cmdline holds them.
std::vector<std::string> process_arguments();

// The executable's path as it was when the program started (what restarts run).
const std::string& executable_path();

// Ends the process after the exit event: the restart code starts the program at
// executable_path() again, without arguments; any other code (0 when none) ends it with that
// status.
[[noreturn]] void end_process(std::optional<std::int32_t> code);

}  // namespace vemo::fw::detail
