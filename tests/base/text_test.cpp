#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vemo {
namespace {

TEST(Subst, ReplacesPlaceholdersInTurn) {
  EXPECT_EQ(subst("could not create {}: {}", std::filesystem::path("/a/b"), "denied"),
            "could not create /a/b: denied");
  EXPECT_EQ(subst("{} did not start the reader within {} seconds", "py", 30),
            "py did not start the reader within 30 seconds");
  // Missing arguments leave the placeholder; a lone brace is kept.
  EXPECT_EQ(subst("{} and {}", "one"), "one and {}");
  EXPECT_EQ(subst("{x} {", 1), "{x} {");
  // An argument that itself holds "{}" is not expanded again.
  EXPECT_EQ(subst("{}{}", "{}", "b"), "{}b");
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x80\xA6", true},              // U+2026
      {"\xF0\x9F\x93\x96", true},          // U+1F4D6
      {"\xC3", false},                     // cut short
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong three-byte form
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},                   // stray continuation byte
      {std::string("a\0b", 3), true},      // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace vemo
