/*
 * Tests OpenedList, an ordered list of path texts without repeats that add fills and take empties
 * or copy reads, and save_opened_list, which writes the list to the opened-items file in a cache
 * folder. The list tests cover first-seen order, repeats within and across calls, and concurrent
 * adds. The file tests check the exact JSON bytes and escaping, that no ".part" file stays behind,
 * that an empty list deletes the file, and that an unencodable path or an absent folder changes
 * nothing.
 */
#include "main/opened_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/read_file.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

using Items = std::vector<std::string>;

// Collects the file name of each entry in the folder, in the directory iterator's order, which is
// unspecified; callers only compare against empty or one-entry lists.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(OpenedList, KeepsFirstAddedOrderWithoutRepeats) {
  OpenedList list;
  list.add({"P", "Q", "P"});
  list.add({"Q", "R"});
  // Items compare as exact texts, so a doubled slash makes a second, distinct item.
  list.add({"/x/a.epub", "/x//a.epub"});  // no path normalisation: two texts, two items
  EXPECT_EQ(list.copy(), (Items{"P", "Q", "R", "/x/a.epub", "/x//a.epub"}));
}

TEST(OpenedList, TakeEmptiesTheList) {
  OpenedList list;
  EXPECT_EQ(list.take(), Items{});
  list.add({"/a.epub", "/b.pdf"});
  EXPECT_EQ(list.take(), (Items{"/a.epub", "/b.pdf"}));
  EXPECT_EQ(list.take(), Items{});
  // Taking forgets what was seen, so a path taken before is accepted again as new.
  list.add({"/a.epub"});  // taken items may come again
  EXPECT_EQ(list.take(), Items{"/a.epub"});
}

TEST(OpenedList, ConcurrentAddsNeverDuplicate) {
  OpenedList list;
  Items batch;
  for (int i = 0; i < 200; ++i)
    batch.push_back("/book-" + std::to_string(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { list.add(batch); });
  for (auto& t : threads)
    t.join();
  // Passing needs each of the 200 paths exactly once and in batch order, whichever of the four
  // threads reached each one first.
  EXPECT_EQ(list.copy(), batch);
}

TEST(OpenedListFile, WritesCompactJsonWithTheEscapingRule) {
  struct Case {
    const char* name;
    Items items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quotation mark and non-ASCII letter",
       {"/Books/\"Été\".epub"},
       "[\"/Books/\\\"\xC3\x89t\xC3\xA9\\\".epub\"]"},
      {"order kept, no spaces", {"/b.pdf", "/a.epub"}, R"(["/b.pdf","/a.epub"])"},
      {"reverse solidus, solidus and DEL", {"a\\b/c\x7F"}, "[\"a\\\\b/c\x7F\"]"},
      {"one-letter escapes", {"\b\t\n\f\r"}, R"(["\b\t\n\f\r"])"},
      {"other controls as lower-case \\u00XX",
       {std::string("\x00\x01\x1f", 3)},
       R"(["\u0000\u0001\u001f"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir cache;
    OpenedList list;
    list.add(c.items);
    save_opened_list(list, cache.path());
    EXPECT_EQ(read_whole_file(cache.path() / kOpenedFileName, 64 << 20), c.expected);
    EXPECT_EQ(names_in(cache.path()), Items{kOpenedFileName});  // no ".part" left behind
    // None of these cases has repeats, so take returning the input proves the save read the list
    // without emptying it.
    EXPECT_EQ(list.take(), c.items);                            // saving leaves the list as it was
  }
}

TEST(OpenedListFile, AnEmptyListRemovesTheFileAndCreatesNone) {
  test::TempDir cache;
  const auto file = cache.path() / kOpenedFileName;
  std::ofstream(file) << R"(["/old.epub"])";
  OpenedList list;
  save_opened_list(list, cache.path());
  EXPECT_FALSE(std::filesystem::exists(file));
  // A second save, with the file already gone, must neither fail nor create an empty file.
  save_opened_list(list, cache.path());
  EXPECT_TRUE(names_in(cache.path()).empty());
}

TEST(OpenedListFile, CreatesAMissingCacheFolder) {
  test::TempDir home;
  const auto cache = home.path() / "Library" / "Caches" / "app.vemo.one";
  OpenedList list;
  list.add({"/a.epub"});
  save_opened_list(list, cache);
  EXPECT_EQ(read_whole_file(cache / kOpenedFileName, 64 << 20), R"(["/a.epub"])");
}

TEST(OpenedListFile, WritesNothingItCannotEncode) {
  test::TempDir cache;
  const auto file = cache.path() / kOpenedFileName;
  std::ofstream(file) << R"(["/earlier.epub"])";
  OpenedList list;
  // One invalid byte abandons the whole save: "/ok.epub" is not written, the earlier file stays
  // byte for byte and no partial file remains.
  list.add({"/ok.epub", "/bad-\xFF.epub"});  // a path that is not UTF-8
  save_opened_list(list, cache.path());
  EXPECT_EQ(read_whole_file(file, 64 << 20), R"(["/earlier.epub"])");
  EXPECT_EQ(names_in(cache.path()), Items{kOpenedFileName});
}

TEST(OpenedListFile, WithoutACacheFolderNothingHappens) {
  OpenedList list;
  list.add({"/a.epub"});
  // No cache folder known: the save does nothing and the list stays intact.
  save_opened_list(list, std::nullopt);
  EXPECT_EQ(list.copy(), Items{"/a.epub"});
}

}  // namespace
}  // namespace vemo::shell
