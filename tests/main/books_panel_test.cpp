#include "main/books_panel.hpp"

#include <gtest/gtest.h>

namespace vemo::shell {
namespace {

TEST(BooksPanel, OffersFilesAndFoldersTogetherSeveralAtOnceWithTheSeventeenExtensions) {
  const auto dialog = books_panel_dialog();
  EXPECT_EQ(dialog.pick, fw::FileDialog::Pick::files_and_folders);
  EXPECT_TRUE(dialog.multiple);
  EXPECT_TRUE(dialog.can_create_folders);
  EXPECT_EQ(dialog.title, "");
  EXPECT_FALSE(dialog.starting_folder);
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(
      dialog.filters[0].extensions,
      (std::vector<std::string>{"islmp", "xml", "epub", "pdf", "docx", "odt", "rtf", "doc", "txt",
                                "md", "markdown", "html", "htm", "bok", "db", "mdb", "zip"}));
}

TEST(BooksPanel, PathsBecomeTextWithBytesThatAreNotUtf8Replaced) {
  EXPECT_EQ(path_texts({"/b\xff"
                        "c",
                        "/caf\xc3\xa9"}),
            (std::vector<std::string>{"/b\uFFFDc", "/caf\u00e9"}));
}

}  // namespace
}  // namespace vemo::shell
