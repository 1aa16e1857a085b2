#include "config/semver.hpp"

#include <gtest/gtest.h>

namespace vemo::config {
namespace {

SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

TEST(SemVerParse, AcceptsTheStandardForms) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.7.2", 0, 7, 2, "", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = v(c.text);
    EXPECT_EQ(parsed.major, c.major) << c.text;
    EXPECT_EQ(parsed.minor, c.minor) << c.text;
    EXPECT_EQ(parsed.patch, c.patch) << c.text;
    EXPECT_EQ(parsed.pre_release, c.pre) << c.text;
    EXPECT_EQ(parsed.build_metadata, c.build) << c.text;
    EXPECT_EQ(parsed.text(), c.text);
  }
}

TEST(SemVerParse, RefusesEverythingElse) {
  for (const char* text : {"", "0.7", "0.7.2.1", "v0.7.3", " 0.7.3", "0.7.3 ", "0.7.03", "00.1.0",
                           "0.7.2-", "0.7.2+", "0.7.2-beta..1", "0.7.2-01", "0.7.2-be_ta",
                           "0.7.2+a+b", "1.-1.0", "18446744073709551616.0.0", "0.7.x"}) {
    EXPECT_FALSE(SemVer::parse(text)) << text;
  }
}

TEST(SemVerOrder, FollowsPrecedenceThenBuildMetadata) {
  // Each version is below the next.
  const char* ascending[] = {
      "0.7.1",      "0.7.2-1",      "0.7.2-alpha",   "0.7.2-alpha.1", "0.7.2-alpha.beta",
      "0.7.2-beta", "0.7.2-beta.2", "0.7.2-beta.11", "0.7.2-rc.1",    "0.7.2",
      "0.7.2+1",    "0.7.2+1.1",    "0.7.2+2",       "0.7.3",         "0.8.0",
      "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  EXPECT_EQ(v("0.7.2"), v("0.7.2"));
  EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
  EXPECT_NE(v("1.0.0+1") <=> v("1.0.0+01"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace vemo::config
