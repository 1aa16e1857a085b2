// The start-up milestones name the address they reached, but never the launch token in its query.

#include "framework/gtk/timing_marks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vemo::fw::detail {
namespace {

TEST(TimingMarks, NameTheAddressWithoutItsQuery) {
  // Read once per process, at the first mark.
  setenv("VEMO_TIMING_MARKS", "1", 1);
  struct Case {
    const char* address;
    std::string expected_tail;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8799/?t=0123456789abcdef", " http://127.0.0.1:8799/\n"},
      {"http://127.0.0.1:8799/books#t=0123456789abcdef", " http://127.0.0.1:8799/books\n"},
      {"vemo://localhost/opening", " vemo://localhost/opening\n"},
      {nullptr, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(no address)");
    testing::internal::CaptureStderr();
    timing_mark("navigate", c.address);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("vemo-mark navigate ")) << line;
    EXPECT_TRUE(line.ends_with(c.expected_tail)) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vemo::fw::detail
