#pragma once
// The moment the process started, in milliseconds since the Unix epoch.

#include <string>

namespace vemo::shell {

class StartTime {
 public:
  // Fixed by the first call from any thread; every later call gives the same value. A wall clock
  // before 1970 gives 0. app_main calls this first of all, so it is the process start.
  static unsigned __int128 millis();

  // millis() as a plain decimal integer.
  static std::string text();
};

}  // namespace vemo::shell
