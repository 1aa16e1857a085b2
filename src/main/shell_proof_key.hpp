#pragma once
// The per-launch proof secret shared with the reading server.

#include <string>

namespace vemo::shell {

class ShellProofKey {
 public:
  // 64 lower-case hex digits of 32 random bytes, made by the first call from any thread and the
  // same for the rest of the process. Empty when the random source cannot give 32 bytes; there is
  // no retry. Users take the 64 characters as they stand and never decode them.
  static const std::string& text();

  // One key from the given source, by the same rule; text() uses "/dev/urandom".
  static std::string make(const char* source);
};

}  // namespace vemo::shell
