/*
 * Holds the process-wide proof key, built on first use; a function-local static is initialized
 * exactly once, even under concurrent first calls.
 */
#include "main/shell_proof_key.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

namespace vemo::shell {

const std::string& ShellProofKey::text() {
  static const std::string key = make("/dev/urandom");
  return key;
}

std::string ShellProofKey::make(const char* source) {
  const auto bytes = read_random_bytes(32, source);
  return bytes ? hex_lower(*bytes) : std::string();
}

}  // namespace vemo::shell
