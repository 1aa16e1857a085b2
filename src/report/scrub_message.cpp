#include "report/scrub_message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode.hpp"
#include "report/credentials.hpp"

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
  // Whether the groups must be the whole chain; otherwise `count` of them in a row anywhere in a
  // longer chain are enough.
  bool whole_chain;
};

// Whether such groups stand anywhere in the token. A chain ends where no separator and group
// follow, so a character of the class glued on at either end lengthens a group.
bool holds_groups(View token, const Groups& shape) {
  std::size_t i = 0;
  while (i < token.size()) {
    if (!shape.in_group(token[i])) {
      ++i;
      continue;
    }
    int groups = 0;
    int fitting_in_a_row = 0;
    while (true) {
      const std::size_t start = i;
      while (i < token.size() && shape.in_group(token[i]))
        ++i;
      ++groups;
      const bool fits = i - start >= shape.min_width && i - start <= shape.max_width;
      fitting_in_a_row = fits ? fitting_in_a_row + 1 : 0;
      if (!shape.whole_chain && fitting_in_a_row == shape.count) return true;
      if (i + 1 >= token.size() || token[i] != shape.separator || !shape.in_group(token[i + 1]))
        break;
      ++i;
    }
    if (shape.whole_chain && groups == shape.count && fitting_in_a_row == groups) return true;
  }
  return false;
}

// Four numbers of one to three digits joined by single full stops, wherever they stand: glued to
// letters ("IP150.179.226.65"), to dots ("connecting...219.28.153.223") or to a port. A version
// of four numbers ("1.2.3.4-beta") reads as an address too; that is accepted. A fifth number or
// a longer one ("1.2.3.4.5", "1234.1.1.1") makes no address.
bool holds_dotted_quad(View token) {
  return holds_groups(token, {is_ascii_digit<char32_t>, U'.', 4, 1, 3, true});
}

// A MAC address as "aa:bb:cc:dd:ee:ff" (also "0:1b:…", as arp writes it), "AA-BB-CC-DD-EE-FF"
// or "aabb.ccdd.eeff", also inside a longer chain: the hex end of a word glued on with "-"
// ("device-00-1b-…") or a client id's leading group is one more group, not another address.
bool holds_mac_address(View token) {
  constexpr auto hex = is_ascii_hex_digit<char32_t>;
  return holds_groups(token, {hex, U':', 6, 1, 2, false}) ||
         holds_groups(token, {hex, U'-', 6, 2, 2, false}) ||
         holds_groups(token, {hex, U'.', 3, 4, 4, false});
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
  for (const View ending : {View(U".local"), View(U".lan"), View(U".home"), View(U".internal"),
                            View(U".home.arpa"), View(U".localdomain")}) {
    if (host.size() > ending.size() && host.ends_with(ending)) return true;
  }
  return false;
}

bool is_host_character(char32_t c) {
  return is_ascii_alphanumeric(c) || c == U'-' || c == U'.';
}

// A name ends before a full stop that ends a sentence or the name ("Office-Mac.local.") and
// before a "-", which no label ends with ("nas.local->peer").
View without_name_end(View name) {
  while (!name.empty() && (name.back() == U'.' || name.back() == U'-'))
    name.remove_suffix(1);
  return name;
}

// This computer's name as gethostname gives it, cut to its first label and lower-cased: the
// full name holds that label as a word too. Empty when it names no computer in particular.
Text own_name_label(std::string_view host_name) {
  Text label = decode_utf8_lossy(host_name.substr(0, host_name.find('.')));
  for (char32_t& c : label)
    c = ascii_lower(c);
  return label == U"localhost" ? Text() : label;
}

bool is_name_character(char32_t c) {
  return is_ascii_alphanumeric(c) || c == U'-' || c == U'_';
}

// Whether `label` stands in the text as a word of its own, in any letter case.
bool holds_word(View text, View label) {
  if (label.empty()) return false;
  Text lowered(text);
  for (char32_t& c : lowered)
    c = ascii_lower(c);
  for (std::size_t at = lowered.find(label); at != Text::npos; at = lowered.find(label, at + 1)) {
    const std::size_t end = at + label.size();
    if ((at == 0 || !is_name_character(lowered[at - 1])) &&
        (end == lowered.size() || !is_name_character(lowered[end]))) {
      return true;
    }
  }
  return false;
}

// The host text from the first host character to the last, or any run of host characters: a
// port ("nas.home:5000"), what ends a name and a word glued on with "=" do not hide the name.
// This computer's own name counts wherever it stands as a word.
bool is_local_host(View token, View own_name) {
  if (ends_in_local_suffix(without_name_end(span_between(token, is_host_character)))) return true;
  if (std::ranges::any_of(runs_of(token, is_host_character),
                          [](View run) { return ends_in_local_suffix(without_name_end(run)); })) {
    return true;
  }
  return holds_word(token, own_name);
}

// The rules that replace the whole token, in the order they are tried.
enum class Sensitive { kPath, kEmail, kAddress, kHost, kNone };

Sensitive sensitive_form(View token, View own_name) {
  if (token.find_first_of(U"/\\") != View::npos) return Sensitive::kPath;
  if (token.find(U'@') != View::npos) return Sensitive::kEmail;
  if (is_address(token)) return Sensitive::kAddress;
  if (is_local_host(token, own_name)) return Sensitive::kHost;
  return Sensitive::kNone;
}

Text percent_decoded(View token) {
  return decode_utf8_lossy(percent_decode(encode_utf8(token)));
}

// The token as written and as each round of percent-decoding leaves it, up to a few rounds, so
// that text encoded twice or more hides nothing from any rule.
constexpr int kDecodingRounds = 3;

std::vector<Text> readings_of(View token) {
  std::vector<Text> readings{Text(token)};
  for (int round = 0; round < kDecodingRounds && readings.back().find(U'%') != Text::npos;
       ++round) {
    Text decoded = percent_decoded(readings.back());
    if (decoded == readings.back()) break;
    readings.push_back(std::move(decoded));
  }
  return readings;
}

// The quotation marks that open quoted text, each with the one that closes it.
constexpr std::pair<char32_t, char32_t> kQuotes[] = {
    {U'"', U'"'}, {U'\'', U'\''}, {U'\u201C', U'\u201D'}, {U'\u2018', U'\u2019'}};

char32_t closing_quote(char32_t opening) {
  for (const auto& [open, close] : kQuotes) {
    if (opening == open) return close;
  }
  return 0;
}

bool is_closing_quote(char32_t c) {
  return std::ranges::any_of(kQuotes, [c](const auto& quote) { return quote.second == c; });
}

// Where quoted text opens in the token: at its start, or right after a bracket, "=" or ":"
// ("open(", "title="). An apostrophe inside a word ("don't") opens nothing.
std::size_t quote_opening(View token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (closing_quote(token[i]) != 0 && (i == 0 || View(U"([{=:").find(token[i - 1]) != View::npos))
      return i;
  }
  return View::npos;
}

// The token without the punctuation that may follow a closing quote, such as a closing bracket.
View without_closing_punctuation(View token) {
  const std::size_t last = token.find_last_not_of(U")]},.;:!?");
  return token.substr(0, last == View::npos ? 0 : last + 1);
}

// Whether the token closes quoted text with `quote` after position `after` (or, when `after`
// is npos, quoted text opened in an earlier token).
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

// Takes the message's tokens in order and keeps their pieces, with what a token leaves pending
// for those after it: a run to skip (the rest of a path or of quoted text) and a credential
// announced ("password:", "Bearer").
class Scrubber {
 public:
  explicit Scrubber(Text own_name) : own_name_(std::move(own_name)) {}

  // Whether the pieces reach the length kept, so that no later token can show.
  bool full() const { return kept_ >= kScrubbedMessageLimit; }

  void take(View token) {
    const std::vector<Text> readings = readings_of(token);
    if (skip_ != 0) {
      end_skip_at(readings);
      return;
    }
    // The token after "password:" or "Bearer" is the credential, unless quoted text opens with
    // it: the quote rule hides that up to where it closes.
    if (std::exchange(credential_next_, false) && quote_opening(token) != 0) {
      append(Text(kSecretMarker));
      return;
    }
    append(piece_for(readings));
  }

  std::string result() const {
    Text joined;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) joined += U' ';
      joined += pieces_[i];
    }
    return encode_utf8(joined.substr(0, kScrubbedMessageLimit));
  }

 private:
  // A skipped token ends the skip when one of its readings closes it.
  void end_skip_at(const std::vector<Text>& readings) {
    for (const View reading : readings) {
      if (is_closing_quote(skip_) ? closes_quote(reading, skip_) : reading.back() == skip_) {
        // The closing punctuation after a quote goes on the quote's piece.
        if (quote_piece_open_) {
          pieces_.back() += reading.substr(without_closing_punctuation(reading).size());
        }
        skip_ = 0;
        quote_piece_open_ = false;
        return;
      }
    }
  }

  Text piece_for(const std::vector<Text>& readings) {
    // Every reading is judged; the earlier rule wins, and among equals the earlier reading.
    std::size_t judged = 0;
    Sensitive form = Sensitive::kNone;
    for (std::size_t k = 0; k < readings.size(); ++k) {
      if (const Sensitive found = sensitive_form(readings[k], own_name_); found < form) {
        form = found;
        judged = k;
      }
    }
    // Quotes and credentials are read in the most decoded reading that shows either.
    WithoutCredentials shown{readings.front()};
    for (std::size_t k = readings.size(); k-- > 0;) {
      WithoutCredentials hidden = without_credentials(readings[k]);
      if (hidden.found || hidden.follows || quote_opening(hidden.text) != View::npos) {
        shown = std::move(hidden);
        break;
      }
    }
    const View text = shown.text;
    const std::size_t quote_at = quote_opening(text);
    const char32_t close = quote_at == View::npos ? 0 : closing_quote(text[quote_at]);
    const bool quote_left_open = quote_at != View::npos && !closes_quote(text, close, quote_at);

    switch (form) {
      case Sensitive::kPath:
        // A path with blanks in it goes on up to the token that ends with ":".
        if (readings[judged].back() != U':') skip_ = U':';
        return U"<path>";
      case Sensitive::kEmail:
      case Sensitive::kAddress:
      case Sensitive::kHost:
        // Quoted text that starts with an address still hides the words after it.
        if (quote_left_open) skip_ = close;
        return form == Sensitive::kEmail     ? U"<email>"
               : form == Sensitive::kAddress ? U"<ip>"
                                             : U"<host>";
      case Sensitive::kNone:
        break;
    }
    if (quote_at == View::npos) {
      credential_next_ = shown.follows;
      return with_non_ascii_runs_folded(text);
    }
    Text piece = with_non_ascii_runs_folded(text.substr(0, quote_at));
    piece += Text{text[quote_at], kEllipsis, close};
    if (quote_left_open) {
      skip_ = close;
      quote_piece_open_ = true;
    } else {
      piece += text.substr(without_closing_punctuation(text).size());
    }
    return piece;
  }

  // The repeat rule: a "<path>" or "…" right after the same piece adds nothing.
  void append(Text piece) {
    const bool repeatable = piece == U"<path>" || piece == Text(1, kEllipsis);
    if (repeatable && !pieces_.empty() && pieces_.back() == piece) return;
    kept_ += (pieces_.empty() ? 0 : 1) + piece.size();
    pieces_.push_back(std::move(piece));
  }

  const Text own_name_;
  std::vector<Text> pieces_;
  std::size_t kept_ = 0;           // characters of the pieces joined
  char32_t skip_ = 0;              // the character that ends the run being skipped; 0 when none
  bool quote_piece_open_ = false;  // the last piece is quoted text whose closing token is to come
  bool credential_next_ = false;
};

}  // namespace

std::string scrub_message(std::string_view message, std::string_view host_name) {
  Scrubber scrubber(own_name_label(host_name));
  const Text text = decode_utf8_lossy(message);
  for (const View token : split_at_white_space(text)) {
    if (scrubber.full()) break;
    scrubber.take(token);
  }
  return scrubber.result();
}

std::string scrub_message(std::string_view message) {
  char name[256] = {};  // a host name has at most 255 bytes
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return scrub_message(message, name);
}

}  // namespace vemo::report
