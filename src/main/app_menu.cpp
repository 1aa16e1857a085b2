/*
 * Describes the menu bar as data: seven titled submenus mixing the application's own items, each
 * with an id, a label and an optional accelerator, and predefined system items. Own items are
 * always enabled. A click on one reaches emit_command through the menu-event hook, and
 * emit_command forwards only the item's id to the page.
 */
#include "main/app_menu.hpp"

#include <optional>
#include <string>

#include "framework/events.hpp"

namespace vemo::shell {

namespace {

// Builds an always-enabled item. The optional C string becomes an optional string view, so an
// empty optional gives an item with no shortcut, as for "Report a Problem".
fw::MenuEntry own(const char* id, const char* label, std::optional<const char*> accelerator) {
  std::optional<std::string_view> keys;
  if (accelerator) keys = *accelerator;
  return fw::menu_item(id, label, true, keys);
}

// Leaves both optional fields empty. The About entry is built directly instead, so it can put its
// own text in the second field.
fw::MenuEntry predefined(fw::Predefined kind) {
  return fw::PredefinedItem{kind, std::nullopt, std::nullopt};
}

// One shared separator entry, copied into each place it appears in the submenus.
const fw::MenuEntry kSeparator = fw::Separator{};

}  // namespace

// The handle is not used, so every call yields the same menu.
Result<fw::Menu> build_app_menu(const fw::AppHandle&) {
  using P = fw::Predefined;
  return fw::Menu{{
      {"Vemo One",
       {fw::PredefinedItem{P::about, "About Vemo One", std::nullopt}, kSeparator,
        own("settings", "Settings\u2026", "CmdOrCtrl+,"), kSeparator, predefined(P::services),
        kSeparator, predefined(P::hide), predefined(P::hide_others), predefined(P::show_all),
        kSeparator, predefined(P::quit)}},
      {"File",
       {own("add-books", "Add Books\u2026", "CmdOrCtrl+O"), kSeparator,
        predefined(P::close_window)}},
      {"Edit",
       {predefined(P::undo), predefined(P::redo), kSeparator, predefined(P::cut),
        predefined(P::copy), predefined(P::paste), predefined(P::select_all)}},
      {"View",
       {own("sidebar", "Show Sidebar", "CmdOrCtrl+\\"), kSeparator,
        own("text-bigger", "Bigger Text", "CmdOrCtrl+="),
        own("text-smaller", "Smaller Text", "CmdOrCtrl+-"),
        own("text-reset", "Actual Size", "CmdOrCtrl+0"), kSeparator, predefined(P::fullscreen)}},
      {"Go",
       {own("go-continue", "Continue Reading", "CmdOrCtrl+1"),
        own("go-library", "Library", "CmdOrCtrl+2"), own("go-search", "Search", "CmdOrCtrl+3"),
        own("go-notebook", "Notebook", "CmdOrCtrl+4"), kSeparator,
        own("back", "Back", "CmdOrCtrl+["), own("forward", "Forward", "CmdOrCtrl+]")}},
      {"Find",
       {own("palette", "Search Everything\u2026", "CmdOrCtrl+K"),
        own("find", "Find in Book\u2026", "CmdOrCtrl+F")}},
      {"Help",
       {own("report", "Report a Problem\u2026", std::nullopt),
        own("print", "Print\u2026", "CmdOrCtrl+P")}},
  }};
}

// The payload is the bare id as a JSON string; for example, "Bigger Text" sends "text-bigger". The
// result of emit is discarded.
void emit_command(const fw::AppHandle& app, const fw::MenuEvent& event) {
  (void)fw::emit(app, kCommandEvent, nlohmann::json(event.id));
}

}  // namespace vemo::shell
