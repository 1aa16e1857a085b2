/*
 * Resolves the command grants ahead of time. kGranted lists each command family as a key prefix
 * and its command names, and granted_command_keys flattens that into sorted "prefix + command"
 * keys. build_grant_table then maps every key to one shared vector of three grants built by
 * reader_grants. Each grant limits a command to windows matching the label "reader": first for the
 * application's local origin, then once for each remote pattern in kRemotePatterns. Every pattern
 * goes through required, so a constant that fails to compile panics while the table is built
 * instead of returning an error.
 */
#include "config/grant_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "config/names.hpp"
#include "config/required.hpp"

namespace vemo::config {

namespace {

// One family's commands. A key is key_prefix followed by the command name exactly as written, so
// "plugin:dialog|" and "open" give "plugin:dialog|open".
struct GrantedFamily {
  std::string_view key_prefix;  // "" for the application's own commands
  std::initializer_list<std::string_view> commands;
};

// What the "allow-" permissions of the application's commands, the "core" default group, the
// dialog default group and the window family's "allow-start-dragging" resolve to.
const GrantedFamily kGranted[] = {
    {"",
     {"ask_local_network", "choose_books_or_folders", "choose_folders", "open_external",
      "restart_app", "sharing_proof", "take_opened", "update_now", "update_state"}},
    {"plugin:app|",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", kToolkitVersionCommand, "version"}},
    {"plugin:dialog|", {"message", "open", "save"}},
    {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
    {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"plugin:menu|",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"plugin:path|",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"plugin:resources|", {"close"}},
    {"plugin:tray|",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"plugin:webview|",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"plugin:window|",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "start_dragging",
      "theme",
      "title"}},
};

// The "*" port accepts any port. The scheme stays plain http, and the host is one loopback
// spelling per entry.
constexpr const char* kRemotePatterns[] = {"http://127.0.0.1:*", "http://localhost:*"};

std::vector<GlobPattern> reader_window() {
  return {required(GlobPattern::compile(kReaderWindowLabel))};
}

// The grants come in a fixed order: the local origin first, then one remote grant per entry of
// kRemotePatterns in table order. The two trailing fields stay empty in all of them.
std::vector<CommandGrant> reader_grants() {
  std::vector<CommandGrant> grants;
  grants.push_back(CommandGrant{LocalOrigin{}, reader_window(), {}, std::nullopt});
  for (const char* pattern : kRemotePatterns) {
    grants.push_back(CommandGrant{
        RemoteOrigin{required(UrlPattern::compile(pattern))}, reader_window(), {}, std::nullopt});
  }
  return grants;
}

}  // namespace

// Sorting gives the byte order the header promises, whatever order the families and commands
// appear in within kGranted. Duplicates are not removed here.
std::vector<std::string> granted_command_keys() {
  std::vector<std::string> keys;
  for (const auto& family : kGranted) {
    for (const auto command : family.commands) {
      keys.push_back(std::string(family.key_prefix) + std::string(command));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

GrantTable build_grant_table() {
  GrantTable table;
  // Compiled once; every key holds its own copy.
  const std::vector<CommandGrant> grants = reader_grants();
  // insert_or_assign stores a copy of the same grants under each key. A repeated key would just be
  // assigned the same value again.
  for (auto& key : granted_command_keys())
    table.allowed.insert_or_assign(key, grants);
  table.checks_app_commands = true;
  return table;
}

}  // namespace vemo::config
