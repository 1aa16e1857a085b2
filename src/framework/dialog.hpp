#pragma once
// The dialog plug-in: native message dialogs with custom buttons and file/folder pickers. Its
// page script routes `alert` and `confirm` to the message dialog. Every show below is blocking:
// on the main thread it runs the dialog modally; from another thread it is carried to the main
// thread and the caller waits (without limit) for the user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/plugin.hpp"

namespace vemo::fw {

std::shared_ptr<Plugin> dialog_plugin();

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string message;
  std::string title;  // empty: no title text
  MessageKind kind = MessageKind::info;
  std::string accept_label = "OK";
  std::optional<std::string> decline_label;  // a second, declining button when present
};

// True when the user chose the accepting button; false for the declining one, for a dialog
// closed otherwise, and when the main thread can no longer be reached.
bool show_message(const AppHandle& app, const MessageDialog& dialog);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "epub"
};

struct FileDialog {
  enum class Pick { files, folders, files_and_folders };
  Pick pick = Pick::files;
  bool multiple = false;
  bool can_create_folders = true;
  std::string title;  // empty: the system's default
  std::optional<std::filesystem::path> starting_folder;
  std::vector<FileFilter> filters;  // files only; folders stay selectable with files_and_folders
};

// The chosen items in the picker's order; nothing when cancelled or when the main thread can no
// longer be reached.
std::optional<std::vector<std::filesystem::path>> pick_paths(const AppHandle& app,
                                                             const FileDialog& dialog);

// A path to save to; nothing when cancelled or unreachable. `pick` and `multiple` are ignored.
std::optional<std::filesystem::path> pick_save_path(const AppHandle& app, const FileDialog& dialog,
                                                    const std::string& default_name = {});

}  // namespace vemo::fw
