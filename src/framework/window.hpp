#pragma once
// A native window holding one web view, and the builder that opens it. A Window is a handle:
// cheap to copy, usable from any thread. Calls made off the main thread are carried to it and
// wait for their result; never make one while holding a lock the main thread may wait for.
// Once the window has closed every call fails with "the window {} is closed".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/geometry.hpp"

namespace vemo::fw {

class AppHandle;

namespace detail {
class WindowCore;
}

// Called on the main thread for each page about to be shown in the window's top frame, with its
// address (after any redirect), before the page is committed; false cancels it and the window
// keeps what it showed. Frames inside the page are not filtered.
using NavigationFilter = std::function<bool(const std::string& url)>;

// Called on the main thread when a page of the window's top frame cannot be loaded (no network,
// a refused connection, a TLS failure), with its address and the failure's text; the window
// shows the HTML it gives in the page's place, at about:blank. Loads that were stopped (a new
// navigation, a cancelled one) and addresses the navigation filter refuses show nothing.
using LoadFailurePage =
    std::function<std::string(const std::string& url, const std::string& failure)>;

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowCore> core);

  const std::string& label() const;

  // Loads the address in the top frame. An address that does not parse is refused; the refusal
  // names it without its query or fragment.
  Result<void> navigate(std::string_view url) const;
  // Runs the script in the top page's own script context; its result is not awaited.
  Result<void> eval(std::string_view script) const;
  // Runs the text as the body of an async function in the top page's script context ("return
  // await x;"); `done` gets the value as JSON text ("null" for undefined), or the error's message.
  // `done` is called exactly once, on the main thread, with "the window {} is closed" when the
  // window closes first; when the window is closed already or the loop is gone, at once on the
  // calling thread.
  void call_script(std::string_view body, std::function<void(Result<std::string>)> done) const;
  // The address the web view shows now.
  Result<std::string> url() const;
  Result<std::string> title() const;

  Result<void> show() const;
  Result<void> hide() const;
  // Closes the window as its close button does (saving state, then destroying it).
  Result<void> close() const;

  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> inner_position() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;

  Result<bool> is_visible() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_decorated() const;
  Result<bool> is_focused() const;
  Result<bool> is_resizable() const;

  Result<void> set_inner_size(LogicalSize size) const;
  Result<void> set_outer_position(PhysicalPosition position) const;
  Result<void> set_maximized(bool maximized) const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<void> set_decorations(bool decorated) const;

  detail::WindowCore& core() const { return *core_; }
  bool operator==(const Window& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

class WindowBuilder {
 public:
  explicit WindowBuilder(std::string label);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);      // logical; default 800 x 600
  WindowBuilder& min_inner_size(double width, double height);  // logical; default none
  WindowBuilder& url(std::string url);                         // default "about:blank"
  // Added to the top frame of every page at document start, after the framework's and the
  // plug-ins' own scripts, in the order given.
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_navigation(NavigationFilter filter);
  // Without one, the web view shows its own error page.
  WindowBuilder& on_load_failure(LoadFailurePage page);
  WindowBuilder& visible(bool visible);  // default true

  // Opens the window (the builder is used up). From the main thread directly; from another
  // thread through it. Fails when a window with the label is open or the loop is gone.
  Result<Window> build(const AppHandle& app);

  struct Settings {
    std::string label;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::string url = "about:blank";
    std::vector<std::string> scripts;
    NavigationFilter navigation_filter;
    LoadFailurePage load_failure_page;
    bool visible = true;
  };

 private:
  Settings settings_;
};

}  // namespace vemo::fw
