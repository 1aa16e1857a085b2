#include "framework/gtk/timing_marks.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/url.hpp"

namespace vemo::fw::detail {

void timing_mark(const char* name, const char* address) {
  static const bool enabled = std::getenv("VEMO_TIMING_MARKS") != nullptr;
  if (!enabled) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
  // The reader page's query is its launch token, which no log line may hold.
  const std::string_view shown = without_query(address ? address : "");
  std::fprintf(stderr, "vemo-mark %s %lld%s%.*s\n", name, micros, address ? " " : "",
               static_cast<int>(shown.size()), shown.data());
  std::fflush(stderr);
}

}  // namespace vemo::fw::detail
