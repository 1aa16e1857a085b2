#pragma once
// Text as code points, for the report rules that count characters and trim Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::report {

// The code points of UTF-8 text; each maximal invalid sequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

std::u32string_view trim_white_space(std::u32string_view text);

// The first `count` code points (all of them when there are fewer).
std::u32string_view first_chars(std::u32string_view text, std::size_t count);

}  // namespace vemo::report
