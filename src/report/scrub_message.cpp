#include "report/scrub_message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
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

// Groups of one class of characters joined by single separators: `count` groups, each of
// `min_width` to `max_width` characters.
struct Groups {
  bool (*in_group)(char32_t);
  char32_t separator;
  int count;
  std::size_t min_width;
  std::size_t max_width;
};

// Whether such groups stand anywhere in the token, with no character of the class glued on at
// either end and no further group joined.
bool holds_groups(View token, const Groups& shape) {
  std::size_t i = 0;
  while (i < token.size()) {
    if (!shape.in_group(token[i])) {
      ++i;
      continue;
    }
    int groups = 0;
    bool widths_fit = true;
    while (true) {
      const std::size_t start = i;
      while (i < token.size() && shape.in_group(token[i]))
        ++i;
      ++groups;
      widths_fit = widths_fit && i - start >= shape.min_width && i - start <= shape.max_width;
      if (i + 1 >= token.size() || token[i] != shape.separator || !shape.in_group(token[i + 1]))
        break;
      ++i;
    }
    if (groups == shape.count && widths_fit) return true;
  }
  return false;
}

// Four numbers of one to three digits joined by single full stops, wherever they stand: glued to
// letters ("IP150.179.226.65"), to dots ("connecting...219.28.153.223") or to a port. A version
// of four numbers ("1.2.3.4-beta") reads as an address too; that is accepted. A fifth number or
// a longer one ("1.2.3.4.5", "1234.1.1.1") makes no address.
bool holds_dotted_quad(View token) {
  return holds_groups(token, {is_ascii_digit<char32_t>, U'.', 4, 1, 3});
}

// A MAC address as "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF" or "aabb.ccdd.eeff".
bool holds_mac_address(View token) {
  constexpr auto hex = is_ascii_hex_digit<char32_t>;
  return holds_groups(token, {hex, U':', 6, 2, 2}) || holds_groups(token, {hex, U'-', 6, 2, 2}) ||
         holds_groups(token, {hex, U'.', 3, 4, 4});
}

bool is_hex_or_colon(char32_t c) {
  return is_ascii_hex_digit(c) || c == U':';
}

// A candidate that the system's address parser reads as IPv6 and that holds a hex digit ("::"
// alone is no address). One glued to a letter or digit needs three groups, so that words such as
// "std::vector" or "Cache::Add" (read as "d::" and "e::Add") stay.
bool is_ipv6_candidate(View token, std::size_t begin, std::size_t end) {
  const View candidate = token.substr(begin, end - begin);
  if (candidate.size() > INET6_ADDRSTRLEN - 1) return false;
  const std::string ascii(candidate.begin(), candidate.end());
  in6_addr address{};
  if (inet_pton(AF_INET6, ascii.c_str(), &address) != 1) return false;
  const bool glued = (begin > 0 && is_ascii_alphanumeric(token[begin - 1])) ||
                     (end < token.size() && is_ascii_alphanumeric(token[end]));
  if (!glued) return std::ranges::any_of(candidate, is_ascii_hex_digit<char32_t>);
  return runs_of(candidate, is_ascii_hex_digit<char32_t>).size() >= 3;
}

// An IPv6 address inside a run of hex digits and colons that the forms above miss: glued to
// letters ("atFE80::E84C:…"), to dots ("...::1") or to a service name ("2001:db8::d4:ssh").
// The address is taken to hold all of the run's colons, so it starts at most four hex digits
// before the first and ends at most four after the last: at most 25 tries of bounded length per
// run keep the scan linear in the token.
bool holds_glued_ipv6(View token) {
  std::size_t i = 0;
  while (i < token.size()) {
    if (!is_hex_or_colon(token[i])) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    while (i < token.size() && is_hex_or_colon(token[i]))
      ++i;
    std::size_t end = i;
    // A single colon at either end joins a word ("host:", ":ssh"), not a group.
    if (token[begin] == U':' && (end - begin < 2 || token[begin + 1] != U':')) ++begin;
    if (end > begin && token[end - 1] == U':' && (end - begin < 2 || token[end - 2] != U':')) --end;
    const View run = token.substr(begin, end - begin);
    const std::size_t first = run.find(U':');
    const std::size_t last = run.rfind(U':');
    if (first == View::npos || first == last) continue;
    for (std::size_t from = begin + first - std::min<std::size_t>(first, 4); from <= begin + first;
         ++from) {
      for (std::size_t to = begin + last + 1; to <= std::min(end, begin + last + 5); ++to) {
        if (is_ipv6_candidate(token, from, to)) return true;
      }
    }
  }
  return false;
}

// Brackets, "=" and any other punctuation split a token into runs, so "[fe80::1]:8080" and
// "addr=10.0.0.1" hold an address as much as "10.0.0.1" does.
bool is_address(View token) {
  return std::ranges::any_of(runs_of(token, is_address_character), run_holds_address) ||
         holds_dotted_quad(token) || holds_glued_ipv6(token) || holds_mac_address(token);
}

bool ends_in_local_suffix(View text) {
  Text host(text);
  for (char32_t& c : host)
    c = ascii_lower(c);
  for (const View ending :
       {View(U".local"), View(U".lan"), View(U".home"), View(U".internal"), View(U".home.arpa")}) {
    if (host.size() > ending.size() && host.ends_with(ending)) return true;
  }
  return false;
}

bool is_host_character(char32_t c) {
  return is_ascii_alphanumeric(c) || c == U'-' || c == U'.';
}

// The host text from the first host character to the last, or any run of host characters
// without its closing full stops: a port ("nas.home:5000"), a full stop that ends a sentence or
// the name ("Office-Mac.local.") and a word glued on with "=" do not hide the name.
bool is_local_host(View token) {
  if (ends_in_local_suffix(span_between(token, is_host_character))) return true;
  return std::ranges::any_of(runs_of(token, is_host_character), [](View run) {
    while (!run.empty() && run.back() == U'.')
      run.remove_suffix(1);
    return ends_in_local_suffix(run);
  });
}

// The rules that replace the whole token, in the order they are tried.
enum class Sensitive { kPath, kEmail, kAddress, kHost, kNone };

Sensitive sensitive_form(View token) {
  if (token.find_first_of(U"/\\") != View::npos) return Sensitive::kPath;
  if (token.find(U'@') != View::npos) return Sensitive::kEmail;
  if (is_address(token)) return Sensitive::kAddress;
  if (is_local_host(token)) return Sensitive::kHost;
  return Sensitive::kNone;
}

Text percent_decoded(View token) {
  return decode_utf8_lossy(percent_decode(encode_utf8(token)));
}

bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'';
}

// Where quoted text opens in the token: at its start, or right after a bracket, "=" or ":"
// ("open(", "title="). An apostrophe inside a word ("don't") opens nothing.
std::size_t quote_opening(View token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (is_quote(token[i]) && (i == 0 || View(U"([{=:").find(token[i - 1]) != View::npos)) return i;
  }
  return View::npos;
}

// The token without the punctuation that may follow a closing quote, such as a closing bracket.
View without_closing_punctuation(View token) {
  const std::size_t last = token.find_last_not_of(U")]},.;:!?");
  return token.substr(0, last == View::npos ? 0 : last + 1);
}

// Whether the token closes quoted text opened by `quote` before position `after` (or in an
// earlier token, when `after` is npos).
bool closes_quote(View token, char32_t quote, std::size_t after = View::npos) {
  const View closed = without_closing_punctuation(token);
  if (closed.empty() || closed.back() != quote) return false;
  return after == View::npos || closed.size() - 1 > after;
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
  // Whether the closing punctuation of the token that ends the skip goes on the last piece.
  bool quote_piece_open = false;

  for (const View token : split_at_white_space(text)) {
    if (skip != 0) {
      const bool quoted = is_quote(skip);
      if (quoted ? closes_quote(token, skip) : token.back() == skip) {
        if (quote_piece_open) {
          pieces.back() += token.substr(without_closing_punctuation(token).size());
        }
        skip = 0;
        quote_piece_open = false;
      }
      continue;
    }

    // Percent-encoded text is judged decoded as well; the earlier rule of the two forms wins.
    View judged = token;
    Sensitive form = sensitive_form(token);
    Text decoded;
    if (token.find(U'%') != View::npos) {
      decoded = percent_decoded(token);
      if (const Sensitive decoded_form = sensitive_form(decoded); decoded_form < form) {
        form = decoded_form;
        judged = decoded;
      }
    }
    const std::size_t quote_at = quote_opening(token);

    Text piece;
    if (form == Sensitive::kPath) {
      piece = U"<path>";
      // A path with blanks in it goes on up to the token that ends with ":".
      if (judged.back() != U':') skip = U':';
    } else if (form != Sensitive::kNone) {
      piece = form == Sensitive::kEmail     ? U"<email>"
              : form == Sensitive::kAddress ? U"<ip>"
                                            : U"<host>";
      // Quoted text that starts with an address still hides the words after it.
      if (quote_at != View::npos && !closes_quote(token, token[quote_at], quote_at)) {
        skip = token[quote_at];
      }
    } else if (quote_at != View::npos) {
      const char32_t quote = token[quote_at];
      piece = with_non_ascii_runs_folded(token.substr(0, quote_at));
      piece += Text{quote, kEllipsis, quote};
      if (closes_quote(token, quote, quote_at)) {
        piece += token.substr(without_closing_punctuation(token).size());
      } else {
        skip = quote;
        quote_piece_open = true;
      }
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
