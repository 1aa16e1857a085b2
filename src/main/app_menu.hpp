#pragma once
// The application menu bar, and the listener that hands every click on an own item to the page
// as "vemo://command" with the item's id. The shell gives its own items no meaning; predefined
// items carry out their system actions themselves.

#include "base/result.hpp"
#include "framework/app_handle.hpp"
#include "framework/menu.hpp"

namespace vemo::shell {

inline constexpr const char* kCommandEvent = "vemo://command";

// The seven submenus "Vemo One", "File", "Edit", "View", "Go", "Find" and "Help".
Result<fw::Menu> build_app_menu(const fw::AppHandle& app);

// Emits "vemo://command" with the id as a JSON string; a failure to emit loses the click.
void emit_command(const fw::AppHandle& app, const fw::MenuEvent& event);

}  // namespace vemo::shell
