/*
 * Makes the per-launch server token from random bytes, or from a clock, process id and timing
 * string when the source fails.
 */
#include "main/server_token.hpp"

#include <unistd.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace vemo::shell {

std::string make_server_token(const char* source) {
  if (auto bytes = read_random_bytes(16, source)) return hex_lower(*bytes);
  const auto first = std::chrono::steady_clock::now();
  const auto second = std::chrono::steady_clock::now();
  // For example, readings taken 120 ns apart end the fallback token with "120".
  const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(second - first).count();
  return std::to_string(unix_nanos()) + std::to_string(::getpid()) + std::to_string(gap);
}

}  // namespace vemo::shell
