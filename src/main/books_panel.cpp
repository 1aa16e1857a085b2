/*
 * Runs the native book chooser for the page. choose_books_or_folders posts choose_books_panel to
 * the main thread and awaits its answer over a channel. The chooser's settings and the conversion
 * of paths to text are kept in their own functions. Paths come back as UTF-8 text in the chooser's
 * order.
 */
#include "main/books_panel.hpp"

#include "base/unicode.hpp"

namespace vemo::shell {

const std::vector<std::string>& book_extensions() {
  static const std::vector<std::string> kExtensions{
      "islmp", "xml",      "epub", "pdf", "docx", "odt", "rtf", "doc", "txt",
      "md",    "markdown", "html", "htm", "bok",  "db",  "mdb", "zip"};
  return kExtensions;
}

fw::FileDialog books_panel_dialog() {
  fw::FileDialog dialog;
  dialog.pick = fw::FileDialog::Pick::files_and_folders;
  dialog.multiple = true;
  dialog.can_create_folders = true;
  dialog.filters = {{"Books", book_extensions()}};
  return dialog;
}

// Each path's native bytes are decoded lossily and re-encoded, so any byte sequence yields valid
// UTF-8 text.
std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths)
    texts.push_back(encode_utf8(decode_utf8_lossy(path.native())));
  return texts;
}

std::vector<std::string> choose_books_panel(const fw::AppHandle& app) {
  // Off the main thread the chooser is never shown, and the caller gets an empty list, just as for
  // a cancel.
  if (!fw::AppHandle::on_main_thread()) return {};
  auto chosen = fw::pick_paths(app, books_panel_dialog());
  return chosen ? path_texts(*chosen) : std::vector<std::string>();
}

rt::Task<std::vector<std::string>> choose_books_or_folders(fw::AppHandle app) {
  auto [sender, receiver] = rt::make_channel<std::vector<std::string>>();
  // A job the loop drops unrun takes the only sender with it, which closes the channel.
  (void)app.run_on_main_thread(
      [app, sender = std::move(sender)] { (void)sender.send(choose_books_panel(app)); });
  auto result = co_await receiver.receive();
  // A closed channel, meaning the job was dropped, gives an empty list rather than an error.
  co_return result.value_or(std::vector<std::string>());
}

}  // namespace vemo::shell
