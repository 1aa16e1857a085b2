/*
 * Percent-encodes text by decoding it to code points, passing printable ASCII outside the chosen
 * set through as one byte, and writing every other code point as %XX escapes of its UTF-8 bytes;
 * decoding turns each valid %XX back into a byte.
 */
#include "base/percent_encoding.hpp"

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace vemo {

namespace {

bool in_any(char32_t c, std::u32string_view members) {
  return members.find(c) != std::u32string_view::npos;
}

}  // namespace

bool in_percent_encode_set(char32_t c, PercentEncodeSet set) {
  // Controls below 0x20, DEL and everything above ASCII are encoded in every set; for example 'é'
  // (U+00E9) becomes %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::kC0Control:
      return false;
    case PercentEncodeSet::kFragment:
      return in_any(c, U" \"<>`");
    case PercentEncodeSet::kQuery:
      return in_any(c, U" \"#<>");
    case PercentEncodeSet::kSpecialQuery:
      return in_any(c, U" \"#<>'");
    case PercentEncodeSet::kPath:
      return in_any(c, U" \"#<>?^`{}");
    case PercentEncodeSet::kUserinfo:
      return in_any(c, U" \"#<>?^`{}/:;=@[\\]|");
    case PercentEncodeSet::kComponent:
      return in_any(c, U" \"#<>?^`{}/:;=@[\\]|$%&+,");
  }
  return true;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first, then the low one: byte 0x2F writes %2F.
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
  if (!in_percent_encode_set(c, set)) {
    // Only printable ASCII reaches here, so the code point fits in one char.
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (const char ch : bytes)
    append_percent_escape(out, static_cast<unsigned char>(ch));
}

std::string percent_encode(std::string_view utf8, PercentEncodeSet set) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : decode_utf8_lossy(utf8))
    append_percent_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // i + 2 < size ensures both digits exist: in "a%4" the '%' stays literal, while "%41" becomes
    // "A".
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace vemo
