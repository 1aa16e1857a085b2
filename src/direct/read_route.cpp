#include "direct/read_route.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"

namespace vemo::direct {
namespace {

// How many times a server may percent-decode a path before it routes it. A path that still
// decodes to something new after that many rounds is refused.
constexpr int kDecodingRounds = 3;

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - end.size()), end);
}

// A server that routes regardless of letter case, or strips white space from the end of the
// path, reads the suffix in any case and before trailing blanks.
bool ends_in_refused_scan_suffix(std::string_view path) {
  path = trim_end_white_space(path);
  return path.size() >= 10 && path.starts_with("/api/scan/") &&
         (ends_with_ignoring_ascii_case(path, "/layouts") ||
          ends_with_ignoring_ascii_case(path, "/cues"));
}

bool is_reading_route(std::string_view path) {
  return std::ranges::any_of(kReadRoutes, [path](std::string_view route) {
    return path == route || (path.starts_with(route) && path.substr(route.size()).starts_with('/'));
  });
}

// Scan pages may be read, but not the layout and cue data beneath a scan.
bool may_be_read(std::string_view path) {
  return !ends_in_refused_scan_suffix(path) && is_reading_route(path);
}

bool holds_dot_segment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// C0 and C1 controls and DEL, which servers drop or end the path at. `text` is well-formed UTF-8.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return true;
    i += c.length;
  }
  return false;
}

// "%u" and four hex digits, which some servers read as a UTF-16 code unit.
bool holds_u_escape(std::string_view path) {
  for (std::size_t percent = path.find('%'); percent != std::string_view::npos;
       percent = path.find('%', percent + 1)) {
    const std::string_view escape = path.substr(percent + 1, 5);
    if (escape.size() == 5 && ascii_lower(escape[0]) == 'u' &&
        std::ranges::all_of(escape.substr(1), is_ascii_hex_digit<char>)) {
      return true;
    }
  }
  return false;
}

// What a server routes once it has decoded or normalised the path must be the route judged
// here: as many segments (no new "/" and no "\"), no dot segment, nothing that a server splits
// off or drops ("?", "#", ";params", control characters), no escape it reads in its own way,
// and a reading route without a refused suffix.
bool routes_alike(std::string_view reading, std::size_t slashes) {
  return static_cast<std::size_t>(std::ranges::count(reading, '/')) == slashes &&
         reading.find_first_of("\\?#;") == std::string_view::npos &&
         !holds_control_character(reading) && !holds_u_escape(reading) &&
         !holds_dot_segment(reading) && may_be_read(reading);
}

// A server that percent-decodes the path once, twice or more before it routes it, and one that
// also normalises Unicode (NFKC), must route it as it is judged here. Each decoding must be
// well-formed UTF-8, which also refuses the overlong forms a lax decoder reads as dots.
bool reads_the_same_decoded(std::string_view path) {
  const auto slashes = static_cast<std::size_t>(std::ranges::count(path, '/'));
  std::string reading = percent_decode(path);
  for (int round = 1;; ++round) {
    if (!is_valid_utf8(reading) || !routes_alike(reading, slashes) ||
        !routes_alike(nfkc_normalized(reading), slashes)) {
      return false;
    }
    std::string next = percent_decode(reading);
    if (next == reading) return true;
    if (round == kDecodingRounds) return false;
    reading = std::move(next);
  }
}

}  // namespace

std::optional<std::string> reading_route_url(std::string_view reader_url, std::string_view path) {
  if (path.size() > kMaxReadPathBytes) return std::nullopt;
  if (path.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;

  const Result<Url> base = Url::parse(reader_url);
  // Only a server with a web origin can be fetched at all.
  if (!base || base->origin() == "null") return std::nullopt;
  // Resolving first means dot segments (also percent-encoded ones), backslashes and "//host"
  // forms are judged by where they lead, exactly as the fetch will read them.
  const Result<Url> joined = Url::parse(path, &*base);
  if (!joined) return std::nullopt;
  if (joined->scheme() != base->scheme() || joined->host() != base->host() ||
      joined->port() != base->port()) {
    return std::nullopt;
  }
  const std::string resolved = joined->path();
  if (!may_be_read(resolved) || !reads_the_same_decoded(resolved)) return std::nullopt;

  // Built from the base's origin, so a user name or password in a "//host" form never travels.
  std::string url = base->origin() + resolved;
  if (joined->query()) url += "?" + *joined->query();
  return url;
}

}  // namespace vemo::direct
