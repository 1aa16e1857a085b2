/*
 * Captures the start time once and renders it in decimal.
 */
#include "main/start_time.hpp"

#include <algorithm>

#include "base/clock.hpp"

namespace vemo::shell {

unsigned __int128 StartTime::millis() {
  static const unsigned __int128 value = unix_millis();
  return value;
}

std::string StartTime::text() {
  auto value = millis();
  std::string digits;
  // The digits are built by hand because std::to_string has no overload for unsigned __int128; the
  // do-while gives "0" for zero.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace vemo::shell
