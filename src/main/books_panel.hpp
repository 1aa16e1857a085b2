#pragma once
// The page's choose_books_or_folders command: one native chooser for any mix of book files and
// folders, several at once, folder creation allowed.

#include <functional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/dialog.hpp"
#include "runtime/runtime.hpp"

namespace vemo::shell {

// The seventeen extensions offered, in order.
const std::vector<std::string>& book_extensions();

// The chooser's settings: files and folders, multiple, folders may be made, the book extensions.
fw::FileDialog books_panel_dialog();

// Shows the chooser (on the main thread only; elsewhere it shows nothing) and gives the chosen
// paths in the chooser's order, empty when cancelled.
std::vector<std::string> choose_books_panel(const fw::AppHandle& app);

// Posts the chooser to the main thread and waits, without blocking a worker, for its result over
// a one-use channel; empty when the main thread no longer takes jobs.
rt::Task<std::vector<std::string>> choose_books_or_folders(fw::AppHandle app);

// The paths as text, bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths);

}  // namespace vemo::shell
