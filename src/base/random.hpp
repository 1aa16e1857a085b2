#pragma once
// The system's random source.

#include <cstddef>
#include <optional>
#include <string>

namespace vemo {

// Exactly `count` bytes read from the random source, or nothing when it cannot be opened or
// yields fewer bytes. No other source is tried: callers decide their own fallback.
std::optional<std::string> read_random_bytes(std::size_t count,
                                             const char* source = "/dev/urandom");

}  // namespace vemo
