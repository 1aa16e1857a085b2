/*
 * Shows GTK message dialogs, open pickers and save pickers without blocking: each opener builds
 * and shows a modal dialog, connects a response handler and returns at once. The caller's callback
 * travels as a heap-allocated Pending passed as the signal's data. The matching response handler
 * takes ownership of it, disconnects itself, reads the answer, destroys the dialog and only then
 * runs the callback inside guarded. Both picker kinds share folder and filter setup through
 * apply_common, and a mixed open picker can carry a button that makes a new folder.
 */
#include "framework/gtk/gtk_dialogs.hpp"

#include "base/ascii.hpp"
#include "framework/gtk/gtk_guard.hpp"

namespace vemo::fw::detail {

namespace {

// The accept button of the open picker answers with an id of its own: the chooser then hands
// back what is selected, folders included, instead of opening a selected folder.
constexpr int kChooseResponse = 1;

// Holds the caller's callback between opening a dialog and its response; an opener creates it with
// new and only the response handler that takes it from the signal data deletes it.
template <class Done>
struct Pending {
  Done done;
};

// "epub" -> "*.[eE][pP][uU][bB]", so the filter ignores letter case.
std::string case_free_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (is_ascii_alpha(c)) {
      pattern += '[';
      pattern += ascii_lower(c);
      pattern += ascii_upper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Sets what both picker kinds share: the starting folder when one is given, then one named filter
// per entry, each matching any of its extensions in any letter case.
void apply_common(GtkFileChooser* chooser, const FileDialog& dialog) {
  if (dialog.starting_folder)
    gtk_file_chooser_set_current_folder(chooser, dialog.starting_folder->c_str());
  for (const auto& filter : dialog.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, case_free_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Only an accept response gives true; the decline button or any other way of dismissing the dialog
// answers false. The dialog is destroyed before the callback runs, so the callback may open a new
// dialog of its own.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<std::function<void(bool)>>> pending(
      static_cast<Pending<std::function<void(bool)>>*>(data));
  // Disconnected before the destroy so no further response signal can reach this handler with a
  // Pending that is already owned here and would be freed twice.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  guarded([&] { pending->done(response == GTK_RESPONSE_ACCEPT); });
}

// Names are read before the destroy, since the chooser goes with it. Cancelling or closing leaves
// chosen as nullopt, while an accept with nothing selected yields an empty vector.
void on_paths_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Backend::PathsDone>> pending(
      static_cast<Pending<Backend::PathsDone>*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::optional<std::vector<std::filesystem::path>> chosen;
  // The mixed picker's Open button answers kChooseResponse, the other pickers answer accept; both
  // read the selection.
  if (response == kChooseResponse || response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it; it = it->next) {
      // Each name is copied into a path before its string is freed; the list itself is freed after
      // the loop.
      chosen->emplace_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  guarded([&] { pending->done(std::move(chosen)); });
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Backend::PathDone>> pending(
      static_cast<Pending<Backend::PathDone>*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::optional<std::filesystem::path> chosen;
  // A save needs both the accept response and a filename; accepting without a name still answers
  // nullopt, the same as cancelling.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  guarded([&] { pending->done(std::move(chosen)); });
}

// Asks for a name, makes the folder in the chooser's current folder and selects it.
void on_new_folder(GtkButton*, gpointer data) {
  guarded([&] {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(data);
    char* current = gtk_file_chooser_get_current_folder(chooser);
    // Without a current folder there is nowhere to create one, so the click does nothing.
    if (!current) return;
    const std::filesystem::path folder(current);
    g_free(current);
    GtkWidget* ask =
        gtk_dialog_new_with_buttons("New Folder", GTK_WINDOW(chooser), GTK_DIALOG_MODAL, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "C_reate", GTK_RESPONSE_ACCEPT, nullptr);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(ask))), entry);
    gtk_widget_show_all(ask);
    // Runs the prompt in a nested modal loop, parented to the chooser; Enter in the entry triggers
    // the default Create response.
    const int response = gtk_dialog_run(GTK_DIALOG(ask));
    // The text is copied before the prompt is destroyed, since the entry goes with it.
    const std::string name = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(ask);
    // Cancelled prompts, empty names and names containing a slash end here without any notice.
    if (response != GTK_RESPONSE_ACCEPT || name.empty() || name.find('/') != std::string::npos)
      return;
    const auto made = folder / name;
    std::error_code ec;
    std::filesystem::create_directory(made, ec);
    // An error leaves the chooser unchanged; a folder that already exists is no error, so it is
    // simply selected.
    if (ec) return;
    gtk_file_chooser_select_filename(chooser, made.c_str());
  });
}

}  // namespace

// Maps the kind to an icon type, with info for anything that is neither error nor warning, and
// answers through done. The "%s" format keeps any percent sign in the text from being read as a
// format directive.
void open_message_dialog(GtkWindow* parent, const MessageDialog& dialog,
                         std::function<void(bool)> done) {
  const GtkMessageType type = dialog.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
  // With a title, the title is the bold line and the message the text under it.
  const std::string& primary = dialog.title.empty() ? dialog.message : dialog.title;
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             primary.c_str());
  if (!dialog.title.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  }
  // The decline button is added first so it sits before the accept button; Enter picks accept as
  // the default response.
  if (dialog.decline_label)
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.decline_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  // on_message_response frees this Pending; the function itself returns as soon as the dialog is
  // shown.
  g_signal_connect(widget, "response", G_CALLBACK(on_message_response),
                   new Pending<std::function<void(bool)>>{std::move(done)});
  gtk_widget_show(widget);
}

// Folder-only picks use the folder action; mixed picks use the open action with kChooseResponse on
// the Open button. Local-only keeps every result a filename, which on_paths_response reads.
void open_path_picker(GtkWindow* parent, const FileDialog& dialog, Backend::PathsDone done) {
  const bool folders_only = dialog.pick == FileDialog::Pick::folders;
  const bool mixed = dialog.pick == FileDialog::Pick::files_and_folders;
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.empty() ? nullptr : dialog.title.c_str(), parent,
      folders_only ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", mixed ? kChooseResponse : GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
  gtk_file_chooser_set_create_folders(chooser, dialog.can_create_folders);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  apply_common(chooser, dialog);
  // The open mode has no folder button of its own; mixed picks get one.
  if (mixed && dialog.can_create_folders) {
    GtkWidget* make_folder = gtk_button_new_with_mnemonic("New _Folder…");
    // The button gets the chooser as its data, and the chooser holds the button as its extra
    // widget.
    g_signal_connect(make_folder, "clicked", G_CALLBACK(on_new_folder), chooser);
    gtk_file_chooser_set_extra_widget(chooser, make_folder);
  }
  g_signal_connect(widget, "response", G_CALLBACK(on_paths_response),
                   new Pending<Backend::PathsDone>{std::move(done)});
  gtk_widget_show(widget);
}

// Opens a save picker that asks before replacing an existing file; default_name fills the name
// field only when it is non-empty. on_save_response frees the Pending and answers with the path or
// nullopt.
void open_save_picker(GtkWindow* parent, const FileDialog& dialog, const std::string& default_name,
                      Backend::PathDone done) {
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.empty() ? nullptr : dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, dialog.can_create_folders);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  apply_common(chooser, dialog);
  if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  g_signal_connect(widget, "response", G_CALLBACK(on_save_response),
                   new Pending<Backend::PathDone>{std::move(done)});
  gtk_widget_show(widget);
}

}  // namespace vemo::fw::detail
