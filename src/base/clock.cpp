/*
 * Reads the system clock on each call and gives the time since 1970 as a whole count in the
 * requested unit.
 */
#include "base/clock.hpp"

#include <chrono>

namespace vemo {

namespace {
template <class Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast truncates toward zero, so 1.9 seconds since the epoch reads as 1 from
  // unix_seconds.
  const auto n = std::chrono::duration_cast<Unit>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

std::uint64_t unix_nanos() { return since_epoch<std::chrono::nanoseconds>(); }
std::uint64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }

}  // namespace vemo
