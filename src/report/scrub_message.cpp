#include "report/scrub_message.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace vemo::report {

namespace {

using Text = std::u32string;
using View = std::u32string_view;

constexpr char32_t kEllipsis = U'\u2026';

// The runs of characters that `in_run` accepts, in order.
template <class InRun>
std::vector<View> runs_of(View text, InRun in_run) {
  std::vector<View> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !in_run(text[i]))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && in_run(text[i]))
      ++i;
    if (i > start) runs.push_back(text.substr(start, i - start));
  }
  return runs;
}

std::vector<View> split_at_white_space(View text) {
  return runs_of(text, [](char32_t c) { return !is_white_space(c); });
}

// From the first character that `keep` accepts to the last one, everything between included.
template <class Keep>
View span_between(View token, Keep keep) {
  std::size_t first = 0;
  while (first < token.size() && !keep(token[first]))
    ++first;
  if (first == token.size()) return {};
  std::size_t last = token.size();
  while (!keep(token[last - 1]))
    --last;
  return token.substr(first, last - first);
}

bool is_ipv4_form(View core) {
  const View head = core.substr(0, core.find(U':'));
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = head.find(U'.', start);
    const View part = head.substr(start, dot == View::npos ? View::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (const char32_t c : part) {
      if (!is_ascii_digit(c)) return false;
    }
    ++parts;
    if (dot == View::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_ipv6_form(View core) {
  std::size_t colons = 0;
  bool any_hex = false;
  for (const char32_t c : core) {
    if (c == U':') {
      ++colons;
    } else if (is_ascii_hex_digit(c)) {
      any_hex = true;
    } else {
      return false;
    }
  }
  return (core.find(U"::") != View::npos || colons >= 5) && any_hex;
}

bool is_address_character(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == U'%' || c == U'.' || c == U':';
}

// One run of address characters, cut before the zone of a scoped address and without the full
// stops that end a sentence. A word glued on with ":" ("host:10.0.0.7", "via:fe80::1") is left
// off by also trying the text after a ":"; the mapped form "::ffff:10.0.0.1" is met the same way.
bool run_holds_address(View run) {
  run = run.substr(0, run.find(U'%'));
  while (!run.empty() && run.back() == U'.')
    run.remove_suffix(1);

  // The IPv4 form reads only up to the first ":", so each start is one pass over one part.
  for (std::size_t from = 0; from != View::npos;) {
    if (is_ipv4_form(run.substr(from))) return true;
    const std::size_t colon = run.find(U':', from);
    from = colon == View::npos ? View::npos : colon + 1;
  }
  // A longer tail meets the IPv6 form whenever a shorter one does, so only the longest tail of
  // hex digits and colons that starts the run or follows a ":" needs trying.
  const std::size_t other = run.find_last_not_of(U":0123456789abcdefABCDEF");
  if (other == View::npos) return is_ipv6_form(run);
  const std::size_t colon = run.find(U':', other);
  return colon != View::npos && is_ipv6_form(run.substr(colon + 1));
}

// Brackets, "=" and any other punctuation split a token into runs, so "[fe80::1]:8080" and
// "addr=10.0.0.1" hold an address as much as "10.0.0.1" does.
bool is_address(View token) {
  return std::ranges::any_of(runs_of(token, is_address_character), run_holds_address);
}

bool is_local_host(View token) {
  const View span = span_between(
      token, [](char32_t c) { return is_ascii_alphanumeric(c) || c == U'-' || c == U'.'; });
  Text host(span);
  for (char32_t& c : host)
    c = ascii_lower(c);
  for (const View ending : {View(U".local"), View(U".lan"), View(U".home"), View(U".internal")}) {
    if (host.size() > ending.size() && host.ends_with(ending)) return true;
  }
  return false;
}

Text with_non_ascii_runs_folded(View token) {
  Text out;
  for (const char32_t c : token) {
    if (c < 0x80) {
      out += c;
    } else if (out.empty() || out.back() != kEllipsis) {
      out += kEllipsis;
    }
  }
  return out;
}

}  // namespace

std::string scrub_message(std::string_view message) {
  const Text text = decode_utf8_lossy(message);
  std::vector<Text> pieces;
  char32_t skip = 0;  // the character that ends the run being skipped; 0 when none

  for (const View token : split_at_white_space(text)) {
    if (skip != 0) {
      if (token.back() == skip) skip = 0;
      continue;
    }

    Text piece;
    if (token.find_first_of(U"/\\") != View::npos) {
      piece = U"<path>";
      // A path with blanks in it goes on up to the token that ends with ":".
      if (token.back() != U':') skip = U':';
    } else if (token.find(U'@') != View::npos) {
      piece = U"<email>";
    } else if (is_address(token)) {
      piece = U"<ip>";
    } else if (is_local_host(token)) {
      piece = U"<host>";
    } else if (token.front() == U'"' || token.front() == U'\'') {
      const char32_t quote = token.front();
      piece = Text{quote, kEllipsis, quote};
      if (!(token.size() >= 2 && token.back() == quote)) skip = quote;
    } else {
      piece = with_non_ascii_runs_folded(token);
    }

    const bool repeatable = piece == U"<path>" || piece == Text(1, kEllipsis);
    if (repeatable && !pieces.empty() && pieces.back() == piece) continue;
    pieces.push_back(std::move(piece));
  }

  Text joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += U' ';
    joined += pieces[i];
  }
  return encode_utf8(joined.substr(0, kScrubbedMessageLimit));
}

}  // namespace vemo::report
