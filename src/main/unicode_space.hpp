#pragma once
// Unicode white space (the White_Space property) in valid UTF-8 text.

#include <string_view>
#include <vector>

namespace vemo::shell {

std::string_view trim_end_unicode_space(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

// The non-empty words between runs of white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace vemo::shell
