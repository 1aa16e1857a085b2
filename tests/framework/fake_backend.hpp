#pragma once
// A backend without a display for the framework's unit tests: windows that remember what was
// done to them, dialogs answered by the test, a main-thread queue the test drains itself.

#include <atomic>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/backend.hpp"
#include "framework/internal/dispatcher.hpp"
#include "framework/internal/reply_sink.hpp"
#include "framework/internal/window_core.hpp"

namespace vemo::fw::test {

struct Answer {
  bool ok;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "error ") << answer.value.dump();
}

// Keeps every answer a call is given, in order, in a vector the test owns.
class RecordingSink final : public detail::ReplySink {
 public:
  explicit RecordingSink(std::vector<Answer>& answers) : answers_(answers) {}
  void deliver(bool ok, nlohmann::json value) override {
    answers_.push_back({ok, std::move(value)});
  }

 private:
  std::vector<Answer>& answers_;
};

// What the page bridge's module hands over for a page's call: the page's text, the origin and the
// key it adds.
inline detail::RelayedMessage relayed(const nlohmann::json& page_text_fields,
                                      const std::string& origin = "vemo://localhost",
                                      const std::string& key = "the-key") {
  return {page_text_fields.dump(), origin, key};
}

class FakeWindow final : public detail::WindowCore {
 public:
  using WindowCore::WindowCore;

  std::vector<std::string> scripts;  // what eval ran, in order
  // The replies to relayed calls, in order: "[id,ok,value]", or "error: " and the error's text.
  std::vector<std::string> answers;
  std::string address;
  std::string window_title = "title";
  PhysicalSize size{800, 600};
  PhysicalPosition position{10, 20};
  double scale = 1;
  bool visible = false, maximized = false, minimized = false, fullscreen = false, decorated = true;

  // Scripts the page would run are kept unanswered here while `hold_scripts` is set.
  bool hold_scripts = false;
  std::vector<std::function<void(Result<std::string>)>> held_scripts;

  // Loading a page commits it at once.
  Result<void> navigate(const std::string& url) override {
    address = url;
    page_committed();
    return {};
  }
  Result<void> eval(const std::string& script) override {
    scripts.push_back(script);
    return {};
  }
  void call_script(const std::string&, std::function<void(Result<std::string>)> done) override {
    if (hold_scripts) return held_scripts.push_back(std::move(done));
    done(std::string("null"));
  }
  std::string url() override { return address; }
  std::string title() override { return window_title; }
  void set_visible(bool v) override { visible = v; }
  void close() override {
    if (closed()) return;
    auto self = shared_from_this();
    auto core = app();
    if (core) core->window_closing(self);
    mark_closed();
    if (core) core->window_closed(this);
  }
  PhysicalSize inner_size() override { return size; }
  PhysicalSize outer_size() override { return size; }
  PhysicalPosition inner_position() override { return position; }
  PhysicalPosition outer_position() override { return position; }
  double scale_factor() override { return scale; }
  std::optional<detail::MonitorInfo> current_monitor() override { return std::nullopt; }
  bool is_visible() override { return visible; }
  bool is_maximized() override { return maximized; }
  bool is_minimized() override { return minimized; }
  bool is_fullscreen() override { return fullscreen; }
  bool is_decorated() override { return decorated; }
  bool is_focused() override { return false; }
  bool is_resizable() override { return true; }
  bool is_closable() override { return true; }
  bool is_enabled() override { return true; }
  bool is_always_on_top() override { return false; }
  void set_inner_size(LogicalSize s) override {
    size = {static_cast<std::uint32_t>(s.width * scale),
            static_cast<std::uint32_t>(s.height * scale)};
  }
  void set_outer_position(PhysicalPosition p) override { position = p; }
  void set_maximized(bool m) override { maximized = m; }
  void set_fullscreen(bool f) override { fullscreen = f; }
  void set_decorations(bool d) override { decorated = d; }
  Result<void> start_dragging() override { return {}; }
  std::string theme() override { return "light"; }
};

// A message from the window's page as the page bridge's module hands it over; the reply lands in
// `answers`.
inline void relay(detail::AppCore& app, const std::shared_ptr<FakeWindow>& window,
                  detail::RelayedMessage message) {
  std::weak_ptr<FakeWindow> weak = window;
  detail::dispatch_relayed(app, window, std::move(message), [weak](bool ok, std::string text) {
    if (auto w = weak.lock()) w->answers.push_back(ok ? std::move(text) : "error: " + text);
  });
}

class FakeBackend final : public detail::Backend {
 public:
  std::atomic<int> wakes{0};
  std::vector<detail::MonitorInfo> screens{{"screen", {1920, 1080}, {0, 0}, 1}};
  std::deque<std::function<void(bool)>> messages;  // dialogs waiting for the test's answer
  std::vector<MessageDialog> shown;
  std::vector<std::pair<FileDialog, std::string>> saves;  // each save dialog and its file name

  void wake_main_thread() override { ++wakes; }
  Result<std::shared_ptr<detail::WindowCore>> create_window(
      const std::shared_ptr<detail::AppCore>& app, WindowBuilder::Settings settings) override {
    return std::shared_ptr<detail::WindowCore>(std::make_shared<FakeWindow>(settings.label, app));
  }
  std::vector<detail::MonitorInfo> monitors() override { return screens; }
  std::optional<detail::MonitorInfo> primary_monitor() override { return screens.front(); }
  std::optional<PhysicalPosition> cursor_position() override { return PhysicalPosition{5, 6}; }
  std::string toolkit_version() override { return "fake 1.0"; }
  void run_until(const std::function<bool()>& done) override {
    while (!done() && !messages.empty()) {
      auto answer = std::move(messages.front());
      messages.pop_front();
      answer(true);
    }
  }
  void show_message(const MessageDialog& dialog, std::function<void(bool)> done) override {
    shown.push_back(dialog);
    messages.push_back(std::move(done));
  }
  void pick_paths(const FileDialog&, PathsDone done) override { done(std::nullopt); }
  void pick_save_path(const FileDialog& dialog, const std::string& name, PathDone done) override {
    saves.emplace_back(dialog, name);
    done(std::nullopt);
  }
};

// An application on the fake backend, with the compiled-in context; the calling thread is its
// main thread. Ending the process only records the code.
struct FakeApp {
  std::shared_ptr<detail::AppCore> core;
  FakeBackend* backend = nullptr;
  std::vector<std::optional<std::int32_t>> ended;

  explicit FakeApp(detail::Hooks hooks = {}, std::vector<std::shared_ptr<Plugin>> plugins = {}) {
    detail::mark_main_thread();
    core = std::make_shared<detail::AppCore>(config::build_context(config::embedded_page_assets()),
                                             std::move(plugins), std::move(hooks), "the-key");
    auto fake = std::make_unique<FakeBackend>();
    backend = fake.get();
    core->set_backend(std::move(fake));
    core->set_process_end([this](std::optional<std::int32_t> code) { ended.push_back(code); });
  }

  AppHandle handle() const { return core->handle(); }

  std::shared_ptr<FakeWindow> open(const std::string& label, const std::string& url) {
    auto window = WindowBuilder(label).url(url).build(handle());
    if (!window) return nullptr;
    return std::static_pointer_cast<FakeWindow>(window->core().shared_from_this());
  }
};

}  // namespace vemo::fw::test
