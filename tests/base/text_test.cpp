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

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(LoggableText, WritesControlCharactersAsHexEscapes) {
  EXPECT_EQ(loggable_text("/api/books\n/x\r\x7f"), "/api/books\\x0a/x\\x0d\\x7f");
  EXPECT_EQ(loggable_text(std::string("a\0\x1f b\u00e9~", 8)), "a\\x00\\x1f b\u00e9~");
}

}  // namespace
}  // namespace vemo
