#pragma once
// The application menu as a GTK menu bar inside a window.

#include <gtk/gtk.h>

#include <memory>

#include "framework/menu.hpp"

namespace vemo::fw::detail {

class AppCore;
class GtkWindowCore;

GtkWidget* build_menu_bar(const Menu& menu, const std::shared_ptr<AppCore>& app,
                          const std::shared_ptr<GtkWindowCore>& window,
                          GtkAccelGroup* accelerators);

}  // namespace vemo::fw::detail
