/*
 * Decodes UTF-8 text into code points with their byte offsets and uses that list to trim or split
 * on Unicode white space. Each public function first builds the whole list, then walks it forwards
 * or backwards and cuts the input at the offsets it finds. Every result is a view into the
 * caller's text, so that text must outlive the results.
 */
#include "main/unicode_space.hpp"

#include <cstddef>

namespace vemo::shell {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only the lead byte is looked at. The input is taken as valid UTF-8, so no byte is checked as a
// continuation byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      // Example: the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Code points with their byte offsets; the text is valid UTF-8.
struct CodePoint {
  std::size_t at;
  std::size_t length;
  char32_t value;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> points;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    // A sequence cut short by the end of the text is shortened, so decode never reads past the end
    // and uses the formula for the shorter length.
    if (i + length > text.size()) length = text.size() - i;
    points.push_back({i, length, decode(text, i, length)});
    i += length;
  }
  return points;
}

}  // namespace

std::string_view trim_end_unicode_space(std::string_view text) {
  const auto points = code_points(text);
  std::size_t end = text.size();
  // Walks backwards from the last code point and moves the end to the start of each trailing
  // space. Example: "ab" followed by a space and a three-byte space at offsets 3 to 5 gives end 3,
  // then 2, so the result is "ab".
  for (auto it = points.rbegin(); it != points.rend() && is_space(it->value); ++it)
    end = it->at;
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto points = code_points(text);
  // Starting at the full size makes an empty or all-space text give an empty view.
  std::size_t begin = text.size();
  for (const auto& point : points) {
    if (!is_space(point.value)) {
      begin = point.at;
      break;
    }
  }
  // The end trim decodes the remaining suffix again, with offsets relative to that suffix.
  return trim_end_unicode_space(text.substr(begin));
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (const auto& point : code_points(text)) {
    if (is_space(point.value)) {
      // A word ends at the byte offset of the space that closes it, so runs of spaces yield no
      // empty words.
      if (in_word) words.push_back(text.substr(start, point.at - start));
      in_word = false;
    } else if (!in_word) {
      start = point.at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no closing space, so it is added here.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace vemo::shell
