#pragma once
// The framework's own command families, served like plug-ins: "event", "app", "path",
// "window" and "webview".

#include <memory>
#include <vector>

#include "framework/plugin.hpp"

namespace vemo::fw::detail {

std::shared_ptr<Plugin> event_family();
std::shared_ptr<Plugin> app_family();
std::shared_ptr<Plugin> path_family();
std::shared_ptr<Plugin> window_family();
std::shared_ptr<Plugin> webview_family();

inline std::vector<std::shared_ptr<Plugin>> core_families() {
  return {event_family(), app_family(), path_family(), window_family(), webview_family()};
}

}  // namespace vemo::fw::detail
