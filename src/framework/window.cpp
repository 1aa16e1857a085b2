/*
 * Window handles carry each operation to the main thread through on_window, which checks that the
 * app and window exist before sending and checks again on the main thread, turning a closed window
 * into the error "the window {} is closed". call_script does not wait: it wraps `done` in a
 * ScriptAnswer shared by the queued job and the backend callback, so `done` is answered once even
 * when either is dropped unrun. WindowBuilder collects Settings, and build moves them into one
 * main-thread job that creates the window, registers it, shows it to plug-ins, makes it visible
 * and loads its address, closing it again on any failure.
 */
#include "framework/window.hpp"

#include <utility>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "framework/app_handle.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/dispatcher.hpp"
#include "framework/internal/main_thread_call.hpp"
#include "framework/internal/window_core.hpp"

namespace vemo::fw {

namespace detail {

// The generation counter moves on every committed page, and the app's event records for pages of
// this label are dropped; when the app is gone only the counter moves.
void WindowCore::page_committed() {
  ++generation_;
  if (auto core = app()) core->events().forget_pages(label_);
}

// Parses the current address only when it differs from the cached one, so repeated calls on the
// same page reuse the parse; an address that does not parse leaves url and origin empty.
const WindowCore::ShownPage& WindowCore::shown_page() {
  std::string address = url();
  if (!shown_page_ || shown_page_->address != address) {
    auto parsed = vemo::Url::parse(address);
    ShownPage page{std::move(address), std::nullopt, std::nullopt};
    if (parsed) {
      page.origin = origin_of(*parsed);
      page.url = std::move(*parsed);
    }
    shown_page_ = std::move(page);
  }
  return *shown_page_;
}

}  // namespace detail

namespace {

// A backend is handed only an address that parses. The refusal names it without its query or
// fragment, which may carry a secret: the reader page's query is its launch token.
Result<void> load(detail::WindowCore& core, const std::string& url) {
  if (auto parsed = vemo::Url::parse(url); !parsed)
    return fail(subst("the address {} is not valid: {}", without_query(url), parsed.error()));
  // The unparsed string the caller gave is what reaches the backend, not the parsed form.
  return core.navigate(url);
}

// Runs the operation on the main thread, against a window that is still open.
template <class F>
auto on_window(detail::WindowCore& core, F fn) -> Result<std::invoke_result_t<F&>> {
  auto app = core.app();
  const auto closed = [&] { return fail(subst("the window {} is closed", core.label())); };
  // Checked first so nothing is queued on the main thread for a window already closed or an app
  // already gone.
  if (!app || core.closed()) return closed();
  using T = std::invoke_result_t<F&>;
  auto result = detail::call_on_main(*app, [&core, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      // Checked again because the window may close between the check above and the job running; a
      // void operation reports "still open" as a bool.
      if (!core.closed()) fn();
      return !core.closed();
    } else {
      // A value-returning operation reports a closed window as an empty optional.
      return core.closed() ? std::optional<T>() : std::optional<T>(fn());
    }
  });
  // A failure of call_on_main itself passes on its own error, not the closed-window one.
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    if (!*result) return closed();
    return {};
  } else {
    if (!*result) return closed();
    // Unwraps the Result and then the optional filled on the main thread.
    return std::move(**result);
  }
}

// Same for operations that themselves may fail.
template <class F>
Result<void> on_window_fallible(detail::WindowCore& core, F fn) {
  // The operation returns Result<void>, so on_window yields a Result of a Result.
  auto result = on_window(core, std::move(fn));
  // The outer failure is the closed window or the failed main-thread call.
  if (!result) return fail(result.error());
  // The inner result is the operation's own success or failure.
  return *result;
}

// Owes `done` exactly one call. Whatever drops it unanswered (a job the closed loop never ran,
// a backend that lost the script) answers that the window is closed.
class ScriptAnswer {
 public:
  // `done_` is held until the first give; an empty function marks the answer as given.
  ScriptAnswer(std::string label, std::function<void(Result<std::string>)> done)
      : label_(std::move(label)), done_(std::move(done)) {}
  ScriptAnswer(const ScriptAnswer&) = delete;
  ScriptAnswer& operator=(const ScriptAnswer&) = delete;
  // A ScriptAnswer destroyed before any give answers "closed"; an exception thrown by `done`
  // cannot leave a destructor, so it goes to exit_on_escaped_exception.
  ~ScriptAnswer() {
    if (!done_) return;
    try {
      closed();
    } catch (...) {
      exit_on_escaped_exception(std::current_exception());
    }
  }

  void give(Result<std::string> result) {
    // Clearing `done_` before the call makes any later give, closed or destructor call do nothing,
    // even one made from inside `done`.
    if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
  }
  void closed() { give(fail(subst("the window {} is closed", label_))); }

 private:
  std::string label_;
  std::function<void(Result<std::string>)> done_;
};

}  // namespace

Window::Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {
  // Every other member dereferences `core_` without a check, relying on this.
  if (!core_) panic("a window handle needs a window");
}

const std::string& Window::label() const {
  // Read directly, without a trip to the main thread.
  return core_->label();
}

Result<void> Window::navigate(std::string_view url) const {
  return on_window_fallible(*core_,
                            [c = core_.get(), u = std::string(url)] { return load(*c, u); });
}
Result<void> Window::eval(std::string_view script) const {
  return on_window_fallible(*core_,
                            [c = core_.get(), s = std::string(script)] { return c->eval(s); });
}
void Window::call_script(std::string_view body,
                         std::function<void(Result<std::string>)> done) const {
  auto answer = std::make_shared<ScriptAnswer>(label(), std::move(done));
  auto app = core_->app();
  // Here `done` runs at once on the calling thread.
  if (!app || core_->closed()) return answer->closed();
  // The queued job holds only a weak pointer, so waiting in the queue does not keep a dropped
  // window alive.
  std::weak_ptr<detail::WindowCore> weak = core_;
  auto job = [weak, body = std::string(body), answer] {
    auto core = weak.lock();
    // The window may have gone or closed while the job waited.
    if (!core || core->closed()) return answer->closed();
    // The backend callback holds its own share of the answer; if the backend drops it unanswered,
    // the last owner's destructor answers "closed".
    core->call_script(body,
                      [answer](Result<std::string> result) { answer->give(std::move(result)); });
  };
  // A false return means the job was not taken; `answer` is still owned here, so it answers on
  // this thread.
  if (!app->run_on_main_thread(std::move(job))) answer->closed();
}

Result<std::string> Window::url() const {
  return on_window(*core_, [c = core_.get()] { return c->url(); });
}
Result<std::string> Window::title() const {
  return on_window(*core_, [c = core_.get()] { return c->title(); });
}
Result<void> Window::show() const {
  return on_window(*core_, [c = core_.get()] { c->set_visible(true); });
}
Result<void> Window::hide() const {
  return on_window(*core_, [c = core_.get()] { c->set_visible(false); });
}
Result<void> Window::close() const {
  return on_window(*core_, [c = core_.get()] { c->close(); });
}

// Each getter runs the same-named WindowCore method on the main thread and fails when the window
// is closed.
#define VEMO_WINDOW_GETTER(type, name)                                 \
  Result<type> Window::name() const {                                  \
    return on_window(*core_, [c = core_.get()] { return c->name(); }); \
  }
VEMO_WINDOW_GETTER(PhysicalSize, inner_size)
VEMO_WINDOW_GETTER(PhysicalSize, outer_size)
VEMO_WINDOW_GETTER(PhysicalPosition, inner_position)
VEMO_WINDOW_GETTER(PhysicalPosition, outer_position)
VEMO_WINDOW_GETTER(double, scale_factor)
VEMO_WINDOW_GETTER(bool, is_visible)
VEMO_WINDOW_GETTER(bool, is_maximized)
VEMO_WINDOW_GETTER(bool, is_minimized)
VEMO_WINDOW_GETTER(bool, is_fullscreen)
VEMO_WINDOW_GETTER(bool, is_decorated)
VEMO_WINDOW_GETTER(bool, is_focused)
VEMO_WINDOW_GETTER(bool, is_resizable)
#undef VEMO_WINDOW_GETTER

Result<void> Window::set_inner_size(LogicalSize size) const {
  return on_window(*core_, [c = core_.get(), size] { c->set_inner_size(size); });
}
Result<void> Window::set_outer_position(PhysicalPosition position) const {
  return on_window(*core_, [c = core_.get(), position] { c->set_outer_position(position); });
}
Result<void> Window::set_maximized(bool maximized) const {
  return on_window(*core_, [c = core_.get(), maximized] { c->set_maximized(maximized); });
}
Result<void> Window::set_fullscreen(bool fullscreen) const {
  return on_window(*core_, [c = core_.get(), fullscreen] { c->set_fullscreen(fullscreen); });
}
Result<void> Window::set_decorations(bool decorated) const {
  return on_window(*core_, [c = core_.get(), decorated] { c->set_decorations(decorated); });
}

WindowBuilder::WindowBuilder(std::string label) {
  settings_.label = std::move(label);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  settings_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  settings_.inner_size = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  settings_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::url(std::string url) {
  settings_.url = std::move(url);
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  // Each call appends, so scripts run in the order the calls were made.
  settings_.scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationFilter filter) {
  settings_.navigation_filter = std::move(filter);
  return *this;
}

WindowBuilder& WindowBuilder::on_load_failure(LoadFailurePage page) {
  settings_.load_failure_page = std::move(page);
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  settings_.visible = visible;
  return *this;
}

Result<Window> WindowBuilder::build(const AppHandle& app) {
  // The job holds the app core by shared pointer, keeping it alive for as long as the job exists.
  auto core = app.core().shared_from_this();
  auto made = detail::call_on_main(
      *core,
      [core,
       settings = std::move(settings_)]() mutable -> Result<std::shared_ptr<detail::WindowCore>> {
        // No window is created while the app is exiting.
        if (core->exiting()) return fail(detail::kLoopGone);
        // Labels are unique among open windows; the second build with one fails before anything is
        // created.
        if (core->find_window(settings.label))
          return fail(subst("a window labelled {} is already open", settings.label));
        // Copied now because `settings` is moved into create_window on the next steps.
        const std::string url = settings.url;
        const bool visible = settings.visible;
        auto window = core->backend().create_window(core, std::move(settings));
        if (!window) return window;
        // On failure to register, the native window just made is closed so no window outlives the
        // build.
        if (auto added = core->add_window(*window); !added) {
          (*window)->close();
          return fail(added.error());
        }
        // Plug-ins see the window before it is shown, so saved geometry replaces the initial one.
        const Window handle(*window);
        for (const auto& plugin : core->plugins())
          plugin->on_window_ready(handle);
        // Made visible after the plug-ins ran, so any geometry they applied is already in place.
        if (visible) (*window)->set_visible(true);
        // An address that does not parse closes the new window and fails the whole build.
        if (auto loaded = load(**window, url); !loaded) {
          (*window)->close();
          return fail(loaded.error());
        }
        return window;
      });
  // The main-thread call itself failed.
  if (!made) return fail(made.error());
  // The job ran and reported its own failure.
  if (!*made) return fail(made->error());
  return Window(std::move(**made));
}

}  // namespace vemo::fw
