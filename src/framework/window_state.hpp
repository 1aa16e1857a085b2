#pragma once
// The window-state plug-in: keeps each window's geometry in a JSON file in the data folder,
// saves it when the window closes and at exit, and restores it over the window's initial size
// when a window with the same label opens on a later launch.

#include <cstdint>
#include <memory>
#include <string>

#include "framework/plugin.hpp"

namespace vemo::fw {

enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowStateOptions {
  std::string filename = ".window-state.json";
  std::uint32_t flags = kStateAll;
};

std::shared_ptr<Plugin> window_state_plugin(WindowStateOptions options = {});

}  // namespace vemo::fw
