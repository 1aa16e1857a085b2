/*
 * Fills "{}" templates, turns errno values into the system's message, and rewrites bytes as
 * lower-case hex or with control bytes escaped; each function builds a new string in one pass over
 * its input.
 */
#include "base/text.hpp"

#include <cstring>

namespace vemo {

namespace detail {
std::string subst_texts(std::string_view tmpl, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" is replaced only while arguments remain: "a{}b{}" with the single argument "x" gives
    // "axb{}". A "{" that is not followed by "}" is copied as it is.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next < count) {
      out += args[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}
}  // namespace detail

std::string error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(errnum, buffer, sizeof buffer);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string loggable_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vemo
