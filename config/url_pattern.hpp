#pragma once
// URL patterns of the access rules: a URL Pattern constructor string ("http://127.0.0.1:*"),
// split into its eight components and widened before it is compiled: a pathname that the text
// leaves out, gives empty or gives as "/" matches any path; a search or hash that it leaves out
// or gives empty matches anything; other components it leaves out match anything.
//
// Within a component, literal text and the "*" wildcard (any run of characters, possibly
// empty) may be mixed ("/books/*"); literal text is canonicalised as a URL writes that part
// (scheme lower-cased, host through the URL host parser, default port dropped, paths and the
// rest percent-encoded). Named groups, regular-expression groups and modifiers are refused.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

namespace vemo::config {

class UrlPattern {
 public:
  // Fails with "invalid URL pattern \"{text}\": {component}: {reason}" or, for a text without a
  // scheme, "invalid URL pattern \"{text}\": no scheme".
  static Result<UrlPattern> compile(std::string_view text);

  // The pattern text as written.
  const std::string& text() const { return text_; }

  bool matches(const vemo::Url& url) const;
  // Parses the address first; an address that does not parse matches nothing.
  bool matches(std::string_view address) const;

 private:
  std::string text_;
  // protocol, username, password, hostname, port, pathname, search, hash; each as literal runs
  // with a wildcard between neighbours: {"/books/", ""} is "/books/*", {"x"} is "x" alone.
  std::array<std::vector<std::string>, 8> components_;
};

}  // namespace vemo::config
