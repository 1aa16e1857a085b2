/*
 * Checks take_opened_file, which reads the opened-items file from a cache folder and returns its
 * paths only when the whole content is one strict JSON array of strings, and deletes the file in
 * every case. A table of contents drives the first test, one fresh folder per row. The second
 * builds a FIFO, two links and an oversized file and expects nothing back and no entry left. The
 * third feeds the result into an OpenedList to show that repeats are dropped there, not by the
 * intake.
 */
#include "main/opened_intake.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/opened_list.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

using Items = std::vector<std::string>;
using namespace std::string_literals;

// One table row: the file's bytes, or none at all, and the exact paths the intake must return.
struct Case {
  const char* name;
  std::optional<std::string> file;  // nothing: no opened.json at all
  Items expected;
};

// Any flaw rejects the whole file rather than keeping a valid prefix, so "array with a number"
// gives nothing, not "/a.epub" and "/b.pdf"; a comment, form feed, byte-order mark or trailing
// comma counts as a flaw just like broken syntax.
const std::vector<Case> kCases = {
    {"missing file", std::nullopt, {}},
    {"empty file", "", {}},
    {"empty array", "[]", {}},
    {"duplicates kept for the list to drop",
     R"(["/a.epub","/a.epub","/b.pdf"])",
     {"/a.epub", "/a.epub", "/b.pdf"}},
    {"whitespace around", " \t\r\n[\"/a.epub\"]\n\r\t ", {"/a.epub"}},
    {"whitespace inside", "[ \"/a.epub\" ,\n\"/b.pdf\" ]", {"/a.epub", "/b.pdf"}},
    {"escapes", R"(["/x/\"q\".epub","/\u00e9t\u00e9.pdf"])", {"/x/\"q\".epub", "/été.pdf"}},
    {"object", R"({"items":["/a.epub"]})", {}},
    {"number", "42", {}},
    {"string", R"("/a.epub")", {}},
    {"null", "null", {}},
    {"array with a number", R"(["/a.epub",7,"/b.pdf"])", {}},
    {"array with null", R"(["/a.epub",null])", {}},
    {"nested array", R"([["/a.epub"]])", {}},
    {"array followed by text", R"(["/a.epub"] x)", {}},
    {"two arrays", R"(["/a.epub"]["/b.pdf"])", {}},
    {"form feed around", "\f[\"/a.epub\"]", {}},
    {"byte-order mark", "\xEF\xBB\xBF[\"/a.epub\"]", {}},
    {"cut short", R"(["/a.epub")", {}},
    {"trailing comma", R"(["/a.epub",])", {}},
    {"invalid UTF-8 in a string", "[\"/a\xFF.epub\"]", {}},
    {"lone surrogate escape", R"(["/a\ud800.epub"])", {}},
    {"comment", "/* c */[\"/a.epub\"]", {}},
    // The JSON reader would stop at a NUL byte and never see what follows it.
    {"text after a NUL byte", "[\"/a.epub\"]\0{\"x\":1}"s, {}},
    {"padded with zero bytes", "[\"/a.epub\"]\0\0\0\0"s, {}},
};

TEST(OpenedIntake, ReadsOnlyAnArrayOfStringsAndAlwaysDeletesTheFile) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir cache;
    const auto file = cache.path() / kOpenedFileName;
    // Binary mode writes the bytes as given, so the NULs kept by the "s" literals reach the file.
    if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
    EXPECT_EQ(take_opened_file(cache.path()), c.expected);
    // Checked for every row, including the missing-file row where nothing was written.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(OpenedIntake, SpecialFilesAndLinksGiveNothingAndAreRemoved) {
  test::TempDir cache;
  const auto file = cache.path() / kOpenedFileName;
  const auto elsewhere = cache.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"(["/a.epub"])";
  // Each maker puts one kind of entry at the file's name, and each round relies on the previous
  // round's removal, since mkfifo and create_symlink need the name free; the last writes one
  // string of kOpenedFileByteLimit letters, so with brackets and quotes the file exceeds the limit
  // by four bytes.
  const std::function<void()> make[] = {
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },          // would block the start
      [&] { std::filesystem::create_symlink("/dev/zero", file); },  // would never end
      [&] { std::filesystem::create_symlink(elsewhere, file); },
      [&] { std::ofstream(file) << "[\"" << std::string(kOpenedFileByteLimit, 'a') << "\"]"; },
  };
  for (std::size_t i = 0; i < std::size(make); ++i) {
    SCOPED_TRACE(i);
    make[i]();
    EXPECT_EQ(take_opened_file(cache.path()), Items{});
    // symlink_status does not follow links, so a link left in place fails here even when its
    // target exists.
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::not_found);
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere));  // a link's target is left alone
}

TEST(OpenedIntake, IntoTheListKeepsFileOrderAndDropsRepeats) {
  test::TempDir cache;
  std::ofstream(cache.path() / kOpenedFileName) << R"(["/b.pdf","/a.epub","/b.pdf","/c.txt"])";
  OpenedList list;
  // This earlier request keeps first place; the file's later "/c.txt" is dropped as a repeat,
  // giving c, b, a.
  list.add({"/c.txt"});  // an open request that arrived before the set-up hook
  list.add(take_opened_file(cache.path()));
  EXPECT_EQ(list.take(), (Items{"/c.txt", "/b.pdf", "/a.epub"}));
}

}  // namespace
}  // namespace vemo::shell
