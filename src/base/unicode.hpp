#pragma once
// UTF-8 and Unicode white space, shared by every rule that counts characters or trims text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// The character that starts at `pos`: its code point and byte length. An ill-formed sequence
// reads as U+FFFD with `valid` false, covering its maximal ill-formed subpart (at least a byte).
struct Utf8Char {
  char32_t value;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8_char(std::string_view bytes, std::size_t pos);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code points of UTF-8 text; each maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The text in normalisation form NFKC: compatibility forms (fullwidth letters, ligatures, the
// two-dot leader) become their plain characters. `utf8` must be well-formed.
std::string nfkc_normalized(std::string_view utf8);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

std::u32string_view trim_white_space(std::u32string_view text);

// The same on UTF-8 text, cutting at character boundaries; ill-formed bytes are not space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// The non-empty words between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vemo
