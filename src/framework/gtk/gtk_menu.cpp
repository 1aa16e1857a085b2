/*
 * Builds a GTK menu bar for one window from the application's menu description, one top-level item
 * per submenu. Each item's activate handler gets an ItemTarget holding weak references to the app
 * and window, which GLib frees when the handler is disconnected. The app's own items report their
 * id to the app; predefined items map to app, window or web-editing actions, and only kinds with
 * an entry in the standard table are shown. Every shortcut goes into the window's accelerator
 * group, which all submenus share.
 */
#include "framework/gtk/gtk_menu.hpp"

#include "framework/gtk/gtk_guard.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/internal/app_core.hpp"

namespace vemo::fw::detail {

namespace {

// Signal data for one menu item. Weak references let the item outlive the app or window without
// keeping either alive; the handlers lock them and do nothing once they are gone. id is read for
// the app's own items, kind for predefined ones.
struct ItemTarget {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
  std::string id;
  Predefined kind = Predefined::about;
};

// Destroy notify for the activate handler, so each ItemTarget is deleted once its connection goes
// away.
void free_target(gpointer data, GClosure*) {
  delete static_cast<ItemTarget*>(data);
}

// A one-character key maps by code point, e.g. "a" through gdk_unicode_to_keyval, with a byte at
// or above 128 taken as its unsigned value. Longer keys are matched against the lowercase table,
// then by GDK key name, so "F11" resolves through gdk_keyval_from_name.
guint keyval_of(const std::string& key) {
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
  static const std::pair<const char*, guint> kNamed[] = {
      {"escape", GDK_KEY_Escape}, {"enter", GDK_KEY_Return},   {"return", GDK_KEY_Return},
      {"tab", GDK_KEY_Tab},       {"space", GDK_KEY_space},    {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete}, {"insert", GDK_KEY_Insert},  {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},       {"pageup", GDK_KEY_Page_Up}, {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},         {"down", GDK_KEY_Down},      {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},   {"plus", GDK_KEY_plus}};
  for (const auto& [name, value] : kNamed)
    if (key == name) return value;
  return gdk_keyval_from_name(key.c_str());
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const Accelerator& accelerator) {
  const guint key = keyval_of(accelerator.key);
  // An unknown key yields 0 or the void symbol, and the accelerator is then silently dropped.
  if (key == 0 || key == GDK_KEY_VoidSymbol) return;
  int mods = 0;
  // The primary modifier is Control on this system.
  if (accelerator.modifiers & Accelerator::kPrimary) mods |= GDK_CONTROL_MASK;
  if (accelerator.modifiers & Accelerator::kShift) mods |= GDK_SHIFT_MASK;
  if (accelerator.modifiers & Accelerator::kAlt) mods |= GDK_MOD1_MASK;
  if (accelerator.modifiers & Accelerator::kSuper) mods |= GDK_SUPER_MASK;
  // Visible, so the shortcut is shown beside the item's label.
  gtk_widget_add_accelerator(item, "activate", group, key, GdkModifierType(mods),
                             GTK_ACCEL_VISIBLE);
}

void on_own_item(GtkMenuItem*, gpointer data) {
  guarded([&] {
    auto* target = static_cast<ItemTarget*>(data);
    // The app's own items only report their id; nothing happens once the app is gone.
    if (auto app = target->app.lock()) app->menu_clicked(target->id);
  });
}

// Editing commands reach the web view only when the window is a GtkWindowCore that still has a
// view; after close the view is null and this does nothing.
void editing(WindowCore& window, const char* command) {
  auto* gtk = dynamic_cast<GtkWindowCore*>(&window);
  if (gtk && gtk->view()) webkit_web_view_execute_editing_command(gtk->view(), command);
}

void on_predefined(GtkMenuItem*, gpointer data) {
  guarded([&] {
    auto* target = static_cast<ItemTarget*>(data);
    auto app = target->app.lock();
    auto window = target->window.lock();
    // Every predefined action needs both the app and a window that is still open.
    if (!app || !window || window->closed()) return;
    switch (target->kind) {
      case Predefined::quit:
        // The system's terminate: straight to the final exit, no exit request.
        app->finish(std::nullopt);
        break;
      case Predefined::close_window:
        window->close();
        break;
      // Hide minimizes the window here.
      case Predefined::hide:
        if (auto* gtk = dynamic_cast<GtkWindowCore*>(window.get()))
          gtk_window_iconify(gtk->window());
        break;
      case Predefined::fullscreen:
        // Toggles from the state the last window-state event reported.
        window->set_fullscreen(!window->is_fullscreen());
        break;
      case Predefined::undo:
        editing(*window, WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case Predefined::redo:
        editing(*window, WEBKIT_EDITING_COMMAND_REDO);
        break;
      case Predefined::cut:
        editing(*window, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case Predefined::copy:
        editing(*window, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case Predefined::paste:
        editing(*window, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case Predefined::select_all:
        editing(*window, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case Predefined::about: {
        // The about dialog is not modal, stays above the window when that is a GTK one, and
        // destroys itself on any response.
        GtkWidget* about = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about),
                                          app->package().display_name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about),
                                     app->package().semantic_version.text().c_str());
        if (auto* gtk = dynamic_cast<GtkWindowCore*>(window.get()))
          gtk_window_set_transient_for(GTK_WINDOW(about), gtk->window());
        g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(about);
        break;
      }
      default:
        break;
    }
  });
}

struct Standard {
  Predefined kind;
  const char* title;
  const char* accelerator;
};

// Titles and keys of the predefined items here; the ones this system has no action for are left
// out of the bar.
const Standard* standard(Predefined kind) {
  // Linear scan over eleven entries; a kind missing from the table gives nullptr.
  static const Standard kItems[] = {
      {Predefined::about, "About", nullptr},
      {Predefined::hide, "Hide", "CmdOrCtrl+H"},
      {Predefined::quit, "Quit", "CmdOrCtrl+Q"},
      {Predefined::close_window, "Close Window", "CmdOrCtrl+W"},
      {Predefined::undo, "Undo", "CmdOrCtrl+Z"},
      {Predefined::redo, "Redo", "Shift+CmdOrCtrl+Z"},
      {Predefined::cut, "Cut", "CmdOrCtrl+X"},
      {Predefined::copy, "Copy", "CmdOrCtrl+C"},
      {Predefined::paste, "Paste", "CmdOrCtrl+V"},
      {Predefined::select_all, "Select All", "CmdOrCtrl+A"},
      {Predefined::fullscreen, "Toggle Full Screen", "F11"},
  };
  for (const auto& item : kItems)
    if (item.kind == kind) return &item;
  return nullptr;
}

// Returns nullptr for a predefined kind the table lacks, which build_menu_bar skips. Own items
// keep their label, enabled state and optional accelerator; predefined ones take their label
// override, else the table title, and an About without a label becomes "About " plus the app's
// display name.
GtkWidget* make_entry(const MenuEntry& entry, const std::shared_ptr<AppCore>& app,
                      const std::shared_ptr<GtkWindowCore>& window, GtkAccelGroup* group) {
  if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();
  if (const auto* own = std::get_if<MenuItem>(&entry)) {
    GtkWidget* item = gtk_menu_item_new_with_label(own->label.c_str());
    gtk_widget_set_sensitive(item, own->enabled);
    if (own->accelerator) add_accelerator(item, group, *own->accelerator);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_own_item),
                          new ItemTarget{app, window, own->id, Predefined::about}, free_target,
                          GConnectFlags(0));
    return item;
  }
  // Any entry that is neither a separator nor an own item is taken as a predefined one.
  const auto& predefined = std::get<PredefinedItem>(entry);
  const Standard* known = standard(predefined.kind);
  if (!known) return nullptr;
  std::string title = predefined.label.value_or(known->title);
  if (predefined.kind == Predefined::about && !predefined.label)
    title = "About " + app->package().display_name;
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  // Predefined shortcuts are written as strings such as "CmdOrCtrl+Q" and parsed here; one that
  // does not parse leaves the item without a shortcut.
  if (known->accelerator)
    if (auto accelerator = parse_accelerator(known->accelerator))
      add_accelerator(item, group, *accelerator);
  g_signal_connect_data(item, "activate", G_CALLBACK(on_predefined),
                        new ItemTarget{app, window, {}, predefined.kind}, free_target,
                        GConnectFlags(0));
  return item;
}

}  // namespace

GtkWidget* build_menu_bar(const Menu& menu, const std::shared_ptr<AppCore>& app,
                          const std::shared_ptr<GtkWindowCore>& window,
                          GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    // Every submenu uses the group the window was given, so shortcuts work from anywhere in the
    // window.
    gtk_menu_set_accel_group(GTK_MENU(items), accelerators);
    // Skipped items leave this flag alone, so separators around a dropped item collapse:
    // separator, A, separator, unknown, separator, B gives A, separator, B. A separator at the end
    // is kept.
    bool last_was_separator = true;  // no separator at the top or twice in a row
    for (const auto& entry : submenu.entries) {
      const bool separator = std::holds_alternative<Separator>(entry);
      if (separator && last_was_separator) continue;
      GtkWidget* item = make_entry(entry, app, window, accelerators);
      if (!item) continue;
      gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
      last_was_separator = separator;
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace vemo::fw::detail
