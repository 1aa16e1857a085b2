#include "base/percent_encoding.hpp"

namespace vemo {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

bool in_any(char32_t c, std::u32string_view members) {
  return members.find(c) != std::u32string_view::npos;
}

}  // namespace

bool in_percent_encode_set(char32_t c, PercentEncodeSet set) {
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

void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
  if (!in_percent_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
}

std::string percent_encode(std::string_view utf8, PercentEncodeSet set) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : utf8_to_code_points(utf8))
    append_percent_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) &&
        is_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::u32string utf8_to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      value = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      value = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // Consume continuation bytes while they fit; a sequence cut short is one U+FFFD.
    std::size_t k = 1;
    for (; k <= extra; ++k) {
      if (i + k >= utf8.size()) break;
      const unsigned char cont = at(i + k);
      if (cont < (k == 1 ? lo : 0x80) || cont > (k == 1 ? hi : 0xBF)) break;
      value = (value << 6) | (cont & 0x3F);
    }
    if (k <= extra) {
      out += U'\uFFFD';
      i += k;
      continue;
    }
    out += value;
    i += extra + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string code_points_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text)
    append_utf8(out, c);
  return out;
}

}  // namespace vemo
