#include "framework/gtk/timing_marks.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace vemo::fw::detail {

void timing_mark(const char* name, const char* address) {
  static const bool enabled = std::getenv("VEMO_TIMING_MARKS") != nullptr;
  if (!enabled) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
  // The reader page's query is its launch token, which no log line may hold.
  const std::string_view shown = address ? address : "";
  const auto kept = static_cast<int>(shown.substr(0, shown.find_first_of("?#")).size());
  std::fprintf(stderr, "vemo-mark %s %lld%s%.*s\n", name, micros, address ? " " : "", kept,
               shown.data());
  std::fflush(stderr);
}

}  // namespace vemo::fw::detail
