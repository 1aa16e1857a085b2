/*
 * Canonicalizes single URL parts given as separate text. The scheme is checked by parsing a whole
 * test address, and hosts go to the host parser after characters that would end a host are
 * rejected. Ports are range-checked, paths and opaque paths come from running the parser's state
 * machine on a blank URL, and userinfo, query and fragment are percent-encoded directly. Every
 * part except userinfo drops tabs and newlines first.
 */
#include "base/url_parts.hpp"

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/url.hpp"
#include "base/url_host.hpp"
#include "base/url_parser.hpp"

namespace vemo::url_parts {

namespace {

// The parser drops tabs and newlines wherever they stand; so do the parts.
std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Characters that would end the host before the text does.
Result<void> fits_in_host(std::string_view host, bool special) {
  bool inside_brackets = false;
  for (const char c : host) {
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      return fail("invalid host character");
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    // A colon outside brackets would start a port, while inside brackets it belongs to an IPv6
    // address.
    if (c == ':' && !inside_brackets) return fail("unexpected port");
  }
  return {};
}

}  // namespace

Result<std::string> scheme(std::string_view text) {
  const std::string stripped = without_tabs_and_newlines(text);
  // The stripped text counts as a scheme only if the parser keeps all of it as the scheme. For
  // example, "http:x" parses with scheme "http", does not match, and fails.
  const auto url = Url::parse(stripped + "://dummy.test");
  std::string lowered;
  for (const char c : stripped)
    lowered += ascii_lower(c);
  if (!url || url->scheme() != lowered) return fail("invalid scheme");
  return lowered;
}

std::string userinfo(std::string_view text) {
  return percent_encode(text, PercentEncodeSet::kUserinfo);
}

Result<std::string> hostname(std::string_view text, bool special) {
  const std::string host = without_tabs_and_newlines(text);
  if (auto fits = fits_in_host(host, special); !fits) return fail(fits.error());
  if (host.empty()) {
    if (special) return fail("empty host");
    return std::string();
  }
  return parse_url_host(host, !special);
}

Result<std::string> hostname_piece(std::string_view text, bool special) {
  const std::string piece = without_tabs_and_newlines(text);
  if (auto fits = fits_in_host(piece, special); !fits) return fail(fits.error());
  return parse_url_host_piece(piece, !special);
}

Result<std::string> port(std::string_view text) {
  const std::string digits = without_tabs_and_newlines(text);
  // Leading zeros vanish, so "080" gives "80"; a default port is not dropped here.
  if (digits.empty()) return std::string();
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return fail("invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("invalid port number");
  }
  return std::to_string(value);
}

std::string path(std::string_view text) {
  // An empty scheme is non-special and the URL has no host, so path-start rules for non-special
  // URLs apply.
  Url url = UrlParser::blank("", false);
  // Without a scheme or host no step of the path states can fail.
  (void)UrlParser::run(text, nullptr, url, UrlParser::State::kPathStart);
  return url.path();
}

Result<std::string> opaque_path(std::string_view text) {
  Url url = UrlParser::blank("", true);
  (void)UrlParser::run(text, nullptr, url, UrlParser::State::kOpaquePath);
  // "?" or "#" starts a query or fragment even under this override, so text holding either fails.
  if (url.query() || url.fragment()) return fail("invalid opaque path");
  return url.path();
}

std::string query(std::string_view text) {
  return percent_encode(without_tabs_and_newlines(text), PercentEncodeSet::kQuery);
}

std::string fragment(std::string_view text) {
  return percent_encode(without_tabs_and_newlines(text), PercentEncodeSet::kFragment);
}

}  // namespace vemo::url_parts
