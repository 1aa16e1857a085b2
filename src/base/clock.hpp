#pragma once
// Wall-clock readings. A clock set before 1970 reads as 0.

#include <cstdint>

namespace vemo {

std::uint64_t unix_nanos();
std::uint64_t unix_millis();
std::uint64_t unix_seconds();

}  // namespace vemo
