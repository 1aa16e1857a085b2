/*
 * Tests read_random_bytes from the default source and from a given file: a source that cannot
 * supply the full count gives nothing, never a partial result.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace vemo {
namespace {

TEST(ReadRandomBytes, ReadsExactlyTheCount) {
  auto a = read_random_bytes(32);
  auto b = read_random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws would be vanishingly unlikely, so this shows the bytes are not fixed.
  EXPECT_NE(*a, *b);
}

TEST(ReadRandomBytes, ShortOrMissingSourceGivesNothing) {
  test::TempDir dir;
  const auto short_source = dir.path() / "short";
  // Exactly ten bytes are written, so a request for 10 succeeds and one for 16 fails.
  std::ofstream(short_source) << "only ten b";
  EXPECT_FALSE(read_random_bytes(16, short_source.c_str()));
  EXPECT_TRUE(read_random_bytes(10, short_source.c_str()));
  EXPECT_FALSE(read_random_bytes(16, (dir.path() / "absent").c_str()));
}

}  // namespace
}  // namespace vemo
