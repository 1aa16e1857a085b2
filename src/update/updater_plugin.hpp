#pragma once
// The "updater" plug-in, registered when the configuration has an updater section. It serves no
// page command of its own: the page reaches self-update through the shell's update commands,
// and the section itself is read where an update runs.

#include <memory>

#include "framework/plugin.hpp"

namespace vemo::update {

std::shared_ptr<fw::Plugin> updater_plugin();

}  // namespace vemo::update
