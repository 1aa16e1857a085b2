#pragma once
// GTK dialogs that answer through a callback on the main thread, without a nested loop.

#include <gtk/gtk.h>

#include "framework/dialog.hpp"
#include "framework/internal/backend.hpp"

namespace vemo::fw::detail {

void open_message_dialog(GtkWindow* parent, const MessageDialog& dialog,
                         std::function<void(bool)> done);
void open_path_picker(GtkWindow* parent, const FileDialog& dialog, Backend::PathsDone done);
void open_save_picker(GtkWindow* parent, const FileDialog& dialog, const std::string& default_name,
                      Backend::PathDone done);

}  // namespace vemo::fw::detail
