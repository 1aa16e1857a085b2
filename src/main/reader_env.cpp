/*
 * Reads environment variables through getenv; env_text drops values that are not valid UTF-8,
 * while env_is_set accepts any value.
 */
#include "main/reader_env.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vemo::shell {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_is_set(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace vemo::shell
