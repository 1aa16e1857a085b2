#pragma once
// What a backend's window offers the framework. The framework calls it on the main thread only;
// `Window` carries calls there. Backends: the GTK one, and fakes in tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/url.hpp"
#include "framework/geometry.hpp"

namespace vemo::fw::detail {

class AppCore;

struct MonitorInfo {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1;

  // Wide enough that a monitor at the edge of the coordinate range does not overflow.
  bool contains(std::int64_t x, std::int64_t y) const {
    return x >= position.x && y >= position.y && x < position.x + std::int64_t(size.width) &&
           y < position.y + std::int64_t(size.height);
  }
};

class WindowCore : public std::enable_shared_from_this<WindowCore> {
 public:
  WindowCore(std::string label, std::weak_ptr<AppCore> app)
      : label_(std::move(label)), app_(std::move(app)) {}
  virtual ~WindowCore() = default;

  const std::string& label() const { return label_; }
  std::shared_ptr<AppCore> app() const { return app_.lock(); }
  bool closed() const { return closed_.load(); }

  // Counts the pages committed to the top frame. An answer or an event goes only to the page
  // that asked for it: a later page, maybe hostile, never receives what an earlier one was owed.
  std::uint64_t page_generation() const { return generation_.load(); }
  // The backend calls this on the main thread when a new page is committed to the top frame;
  // the old page's event listeners go with it.
  void page_committed();

  // The address the web view shows, as the dispatcher checks every call against it: parsed once
  // per address, not once per call. `url` is nothing for an address that does not parse, `origin`
  // for one without a host. Main thread only.
  struct ShownPage {
    std::string address;
    std::optional<vemo::Url> url;
    std::optional<std::string> origin;
  };
  const ShownPage& shown_page();

  virtual Result<void> navigate(const std::string& url) = 0;  // an address that parses
  virtual Result<void> eval(const std::string& script) = 0;
  virtual void call_script(const std::string& body,
                           std::function<void(Result<std::string>)> done) = 0;
  virtual std::string url() = 0;
  virtual std::string title() = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void close() = 0;

  virtual PhysicalSize inner_size() = 0;
  virtual PhysicalSize outer_size() = 0;
  virtual PhysicalPosition inner_position() = 0;
  virtual PhysicalPosition outer_position() = 0;
  virtual double scale_factor() = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;

  virtual bool is_visible() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_fullscreen() = 0;
  virtual bool is_decorated() = 0;
  virtual bool is_focused() = 0;
  virtual bool is_resizable() = 0;
  virtual bool is_closable() = 0;
  virtual bool is_enabled() = 0;
  virtual bool is_always_on_top() = 0;

  virtual void set_inner_size(LogicalSize size) = 0;
  virtual void set_outer_position(PhysicalPosition position) = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_decorations(bool decorated) = 0;
  // Starts moving the window with the pointer, as a press on a title bar does.
  virtual Result<void> start_dragging() = 0;
  // The geometry the window last had, or was last given, for its normal state (neither
  // maximized nor full screen): what a later launch restores. Nothing when it is not known, as
  // for a window that has only ever been shown maximized and was never placed.
  virtual std::optional<PhysicalSize> normal_inner_size() { return inner_size(); }
  virtual std::optional<PhysicalPosition> normal_outer_position() { return outer_position(); }
  // Where the web view sits inside the window, and its size.
  virtual PhysicalPosition webview_position() { return {}; }
  virtual PhysicalSize webview_size() { return inner_size(); }
  // The dark or light look the window's toolkit theme prefers: "dark" or "light".
  virtual std::string theme() = 0;

 protected:
  void mark_closed() { closed_.store(true); }

 private:
  std::string label_;
  std::weak_ptr<AppCore> app_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::optional<ShownPage> shown_page_;
};

}  // namespace vemo::fw::detail
