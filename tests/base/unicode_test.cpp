#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace vemo {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x80\xA6", true},       // U+2026
      {"\xF0\x9F\x93\x96", true},   // U+1F4D6
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},               // stray continuation byte
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
  // A cut-short three-byte sequence is one replacement; a lone bad byte is one more.
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x80"
                              "b\xFF\xC3\xA9"),
            U"a\uFFFDb\uFFFD\u00E9");
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(encode_utf8(U"\u0645\u2026\U0001F4D6"), "\xD9\x85\xE2\x80\xA6\xF0\x9F\x93\x96");
  EXPECT_EQ(encode_utf8(decode_utf8_lossy("round trip \xE2\x80\xA6")), "round trip \xE2\x80\xA6");
}

TEST(WhiteSpace, TrimsAndSplitsAtUnicodeSpaceOnly) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B";
  EXPECT_EQ(trim_white_space(" \t" + nbsp + "word" + ideographic + "\r\n"), "word");
  EXPECT_EQ(trim_end_white_space("  keep front   \n"), "  keep front");
  // U+200B is not white space; bytes that are not UTF-8 are not either.
  EXPECT_EQ(trim_white_space(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
  EXPECT_EQ(trim_end_white_space("x\xC2"), "x\xC2");
  EXPECT_EQ(trim_white_space(std::u32string_view(U"\u2003a b\u3000")), U"a b");

  const std::string line = "  Vemo Reader" + nbsp + "prototype:\thttp://x  ";
  const auto words = split_white_space(line);
  EXPECT_EQ(words, (std::vector<std::string_view>{"Vemo", "Reader", "prototype:", "http://x"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

}  // namespace
}  // namespace vemo
