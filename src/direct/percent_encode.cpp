/*
 * Keeps ASCII letters, digits and "-._~" as they are and escapes every other byte on its own.
 */
#include "direct/percent_encode.hpp"

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"

namespace vemo::direct {

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The cast makes a byte above 127 escape by its own value.
      append_percent_escape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace vemo::direct
