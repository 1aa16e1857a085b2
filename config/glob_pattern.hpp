#pragma once
// Window and webview label patterns: shell-style globs ("*", "?", bracket classes) matched
// against the whole label, case-sensitively.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::config {

class GlobPattern {
 public:
  // Fails on a pattern that cannot match as written: an unterminated bracket class.
  static Result<GlobPattern> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vemo::config
