/*
 * Tests two process-wide values: StartTime, a Unix-millisecond stamp fixed at its first use, and
 * ShellProofKey, a 64-digit lower-case hex key made once and seen the same from any thread.
 * ShellProofKey::make builds a key from any named source file, so the tests feed it fixed bytes, a
 * short file or a missing path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "main/shell_proof_key.hpp"
#include "main/start_time.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

TEST(StartTime, IsFixedAtFirstUse) {
  const auto before = unix_millis();
  const auto first = StartTime::millis();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(StartTime::millis(), first);
  EXPECT_GE(first, before);
  // The 5 ms sleep puts the later clock reading strictly past the fixed stamp.
  EXPECT_LT(first, unix_millis());
  EXPECT_EQ(StartTime::text(), std::to_string(static_cast<std::uint64_t>(first)));
}

TEST(ShellProofKey, IsSixtyFourLowerCaseHexDigitsMadeOnce) {
  const std::string key = ShellProofKey::text();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  std::string seen_elsewhere;
  std::thread([&] { seen_elsewhere = ShellProofKey::text(); }).join();
  EXPECT_EQ(seen_elsewhere, key);
  EXPECT_NE(ShellProofKey::make("/dev/urandom"), key);  // a fresh key differs
}

TEST(ShellProofKey, WritesEveryByteAsTwoDigitsInOrder) {
  test::TempDir dir;
  const auto source = dir.path() / "bytes";
  std::string bytes;
  for (int i = 0; i < 32; ++i)
    bytes.push_back(static_cast<char>(i * 8));  // 00 08 10 ... f8
  // Only the first 32 bytes are read; the tail must not show in the key.
  std::ofstream(source, std::ios::binary) << bytes << "tail that is never read";
  EXPECT_EQ(ShellProofKey::make(source.c_str()),
            "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
}

TEST(ShellProofKey, IsEmptyWhenTheSourceFallsShort) {
  test::TempDir dir;
  const auto short_source = dir.path() / "short";
  // 31 bytes, one short: a short or missing source gives an empty key, never a partial one.
  std::ofstream(short_source, std::ios::binary) << std::string(31, 'x');
  EXPECT_EQ(ShellProofKey::make(short_source.c_str()), "");
  EXPECT_EQ(ShellProofKey::make((dir.path() / "missing").c_str()), "");
}

}  // namespace
}  // namespace vemo::shell
