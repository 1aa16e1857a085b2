#include "config/glob_pattern.hpp"

#include <fnmatch.h>

#include "base/text.hpp"

namespace vemo::config {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("a glob pattern cannot hold NUL");
  // fnmatch treats an unclosed "[" as a literal; refuse it so a typo cannot quietly narrow a
  // pattern to one odd label.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '[') {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      if (j < text.size() && text[j] == ']') ++j;
      while (j < text.size() && text[j] != ']')
        ++j;
      if (j >= text.size()) return fail(subst("unterminated character class in glob \"{}\"", text));
      i = j;
    }
  }
  return GlobPattern(std::string(text));
}

bool GlobPattern::matches(std::string_view label) const {
  // Labels are not paths: "*" crosses "/" and a leading "." needs no special match.
  const std::string subject(label);
  if (subject.find('\0') != std::string::npos) return false;
  return ::fnmatch(text_.c_str(), subject.c_str(), 0) == 0;
}

}  // namespace vemo::config
