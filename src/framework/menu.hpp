#pragma once
// The application menu bar as data: submenus of the application's own items, the system's
// predefined items and separators. Clicks on own items come back as menu events with the id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo::fw {

// "CmdOrCtrl+O", "Shift+CmdOrCtrl+K", "Alt+F4": modifiers, then one key, joined by "+".
struct Accelerator {
  enum Modifier : std::uint8_t { kPrimary = 1, kShift = 2, kAlt = 4, kSuper = 8 };
  std::uint8_t modifiers = 0;  // kPrimary is Command on macOS, Control elsewhere
  std::string key;             // one character ("o", "\\", "=") or a key name ("F4", "Escape")
  bool operator==(const Accelerator&) const = default;
};

// Nothing when the text does not parse.
std::optional<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
};

// An accelerator text that does not parse leaves the item without one.
MenuItem menu_item(std::string id, std::string label, bool enabled,
                   std::optional<std::string_view> accelerator);

enum class Predefined {
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
};

struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> comments;
};

struct PredefinedItem {
  Predefined kind;
  std::optional<std::string> label;  // the system's standard title when absent
  std::optional<AboutMetadata> about;
};

struct Separator {};

using MenuEntry = std::variant<MenuItem, PredefinedItem, Separator>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

struct Menu {
  std::vector<Submenu> submenus;
};

struct MenuEvent {
  std::string id;
};

}  // namespace vemo::fw
