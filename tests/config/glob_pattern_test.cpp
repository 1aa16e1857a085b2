#include "config/glob_pattern.hpp"

#include <gtest/gtest.h>

namespace vemo::config {
namespace {

TEST(GlobPattern, MatchesTheWholeLabelCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"reader", "reader", true},
      {"reader", "Reader", false},
      {"reader", "reader2", false},
      {"reader", "xreader", false},
      {"reader", "", false},
      {"read*", "reader", true},
      {"*", "", true},
      {"*", "a/b", true},
      {"r?ader", "reader", true},
      {"r[ae]ader", "raader", true},
      {"r[!e]ader", "reader", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {".*", ".hidden", true},
  };
  for (const auto& c : cases) {
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(GlobPattern, RefusesAnUnterminatedClass) {
  EXPECT_FALSE(GlobPattern::compile("read[er"));
  EXPECT_FALSE(GlobPattern::compile("[!"));
  EXPECT_TRUE(GlobPattern::compile("[]]"));
  EXPECT_TRUE(GlobPattern::compile("\\["));
}

}  // namespace
}  // namespace vemo::config
