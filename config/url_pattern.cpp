/*
 * Compiles a URL pattern string into one list of literal runs per URL component, and matches URLs
 * against those lists. ConstructorStringParser splits the string into eight component strings
 * using lenient tokens, and absent or empty components are widened to "*". Each component is then
 * tokenized strictly and read by PatternParser. PatternParser accepts only literal text, "{text}"
 * groups and bare "*" wildcards, and encodes literal text with that component's canonicaliser.
 * Named groups, regular expression groups and modifiers are recognised but refused.
 */
#include "config/url_pattern.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url_parser.hpp"
#include "base/url_parts.hpp"

namespace vemo::config {

namespace {

// Indexes into Fields, kPartNames and components_. The order matches the values array built in
// matches.
enum Part { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };
constexpr const char* kPartNames[] = {"protocol", "username", "password", "hostname",
                                      "port",     "pathname", "search",   "hash"};

using Fields = std::array<std::optional<std::string>, 8>;

// --- tokens ---

enum class TokenType {
  kOpen,
  kClose,
  kRegexp,
  kName,
  kChar,
  kEscapedChar,
  // "+" or "?". A "*" is tokenized as kAsterisk, and the parser decides whether it acts as a
  // wildcard or a modifier.
  kOtherModifier,
  kAsterisk,
  kEnd,
  // Produced only under the lenient policy, in place of an error, so the constructor string can
  // still be split.
  kInvalidChar,
};

// value is the token's text without its syntax: a name without its ":", a regexp without its
// parentheses, an escaped char without its backslash.
struct Token {
  TokenType type;
  std::size_t index;  // code point index in the input
  std::u32string value;
};

// Strict fails on the first malformed token. Lenient records an invalid-char token and carries on.
enum class TokenizePolicy { kStrict, kLenient };

// Identifier code points of JavaScript; beyond ASCII every code point is taken as one, which
// only decides where a group name ends, and every group name is refused.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c >= 0x80) return true;
  if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
  return !first && is_ascii_digit(c);
}

// Reads the code points once. index_ is where the current token starts, next_index_ is just past
// the last code point read, and each add_token moves index_ to where the next token begins.
class Tokenizer {
 public:
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  Result<std::vector<Token>> tokenize() {
    while (index_ < input_.size()) {
      seek_and_get_next_code_point(index_);
      if (code_point_ == '*') {
        add_token_with_default_position_and_length(TokenType::kAsterisk);
        continue;
      }
      if (code_point_ == '+' || code_point_ == '?') {
        add_token_with_default_position_and_length(TokenType::kOtherModifier);
        continue;
      }
      if (code_point_ == '\\') {
        // A trailing backslash has nothing to escape. Under the lenient policy it becomes an
        // invalid-char token holding just the backslash.
        if (index_ == input_.size() - 1) {
          if (auto e = tokenizing_error(next_index_, index_, "a backslash ends the text"); !e)
            return fail(e.error());
          continue;
        }
        const std::size_t escaped_index = next_index_;
        get_next_code_point();
        // The value is the escaped code point alone. So "\*" yields an escaped "*" that is later
        // read as literal text, not as a wildcard.
        add_token_with_default_length(TokenType::kEscapedChar, next_index_, escaped_index);
        continue;
      }
      if (code_point_ == '{') {
        add_token_with_default_position_and_length(TokenType::kOpen);
        continue;
      }
      if (code_point_ == '}') {
        add_token_with_default_position_and_length(TokenType::kClose);
        continue;
      }
      if (code_point_ == ':') {
        std::size_t name_position = next_index_;
        const std::size_t name_start = name_position;
        // Reads the longest run of name code points after ":". For example, ":id/" gives the name
        // "id" and stops at "/".
        while (name_position < input_.size()) {
          seek_and_get_next_code_point(name_position);
          if (!is_valid_name_code_point(code_point_, name_position == name_start)) break;
          name_position = next_index_;
        }
        // Nothing that can begin a name follows ":", as in "http:". Under the lenient policy this
        // becomes an invalid-char ":" that still ends the scheme.
        if (name_position <= name_start) {
          if (auto e = tokenizing_error(name_start, index_, "\":\" without a group name"); !e)
            return fail(e.error());
          continue;
        }
        add_token_with_default_length(TokenType::kName, name_position, name_start);
        continue;
      }
      if (code_point_ == '(') {
        if (auto e = regexp(); !e) return fail(e.error());
        continue;
      }
      add_token_with_default_position_and_length(TokenType::kChar);
    }
    // The end token has an empty value and sits at the input's length, so make_a_component_string
    // can use its index as an end.
    add_token_with_default_length(TokenType::kEnd, index_, index_);
    return std::move(tokens_);
  }

 private:
  // Scans to the ")" that balances the opening "(". It refuses non-ASCII, a leading "?", a
  // trailing backslash, an inner "(" not followed by "?", and an empty body. For example, "(\d+)"
  // gives the regexp token "\d+".
  Result<void> regexp() {
    int depth = 1;
    std::size_t regexp_position = next_index_;
    const std::size_t regexp_start = regexp_position;
    const auto error = [&] {
      return tokenizing_error(regexp_start, index_, "malformed regular expression group");
    };
    while (regexp_position < input_.size()) {
      seek_and_get_next_code_point(regexp_position);
      if (code_point_ >= 0x80) return error();
      if (regexp_position == regexp_start && code_point_ == '?') return error();
      if (code_point_ == '\\') {
        if (regexp_position == input_.size() - 1) return error();
        get_next_code_point();
        if (code_point_ >= 0x80) return error();
        regexp_position = next_index_;
        continue;
      }
      if (code_point_ == ')') {
        if (--depth == 0) {
          regexp_position = next_index_;
          break;
        }
      } else if (code_point_ == '(') {
        ++depth;
        if (regexp_position == input_.size() - 1) return error();
        const std::size_t temporary_position = next_index_;
        get_next_code_point();
        if (code_point_ != '?') return error();
        // The "?" was only peeked at. Stepping back lets the loop read it again as an ordinary
        // code point.
        next_index_ = temporary_position;
      }
      regexp_position = next_index_;
    }
    if (depth != 0) return error();
    // One is subtracted for the ")" already passed. For "(ab)", the start is just after "(" and
    // the position just after ")", so the length is 2.
    const std::size_t regexp_length = regexp_position - regexp_start - 1;
    if (regexp_length == 0) return error();
    // The token is recorded at index_, still on the "(", and the next token starts after the ")".
    add_token(TokenType::kRegexp, regexp_position, regexp_start, regexp_length);
    return {};
  }

  void get_next_code_point() { code_point_ = input_[next_index_++]; }
  void seek_and_get_next_code_point(std::size_t index) {
    next_index_ = index;
    get_next_code_point();
  }
  // Takes the value from value_position for value_length code points, then moves index_ to
  // next_position.
  void add_token(TokenType type, std::size_t next_position, std::size_t value_position,
                 std::size_t value_length) {
    tokens_.push_back({type, index_, std::u32string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_token_with_default_length(TokenType type, std::size_t next_position,
                                     std::size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  }
  void add_token_with_default_position_and_length(TokenType type) {
    add_token_with_default_length(type, next_index_, index_);
  }
  // Under the strict policy the reason becomes the error. Under the lenient one the span is
  // recorded as an invalid char and tokenizing continues.
  Result<void> tokenizing_error(std::size_t next_position, std::size_t value_position,
                                const char* reason) {
    if (policy_ == TokenizePolicy::kStrict) return fail(reason);
    add_token_with_default_length(TokenType::kInvalidChar, next_position, value_position);
    return {};
  }

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
  char32_t code_point_ = 0;
};

// --- one component's pattern string ---

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

// Literal runs with a wildcard between neighbours.
using Literals = std::vector<std::string>;

// A single literal means there is no wildcard, so the value must equal it. With more literals, the
// value must start with the first and end with the last, with the middle ones in order and not
// overlapping. For example, {"a","b","c"} matches "axbyc" but not "acb".
bool component_matches(const Literals& literals, std::string_view value) {
  if (literals.size() == 1) return value == literals[0];
  const std::string& first = literals.front();
  const std::string& last = literals.back();
  // The first and last literals may not overlap, so {"ab","ba"} does not match "aba".
  if (value.size() < first.size() + last.size()) return false;
  if (!value.starts_with(first) || !value.ends_with(last)) return false;
  // Leftmost placement of each middle literal leaves the most room for the rest.
  std::size_t position = first.size();
  const std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    // Cutting at end keeps a middle literal out of the part reserved for the last one.
    const auto found = value.substr(0, end).find(literals[i], position);
    if (found == std::string_view::npos) return false;
    position = found + literals[i].size();
  }
  return true;
}

// A wildcard protocol such as "*" counts as well, since it matches any scheme in the list.
bool matches_a_special_scheme(const Literals& protocol) {
  return std::any_of(std::begin(kSpecialSchemes), std::end(kSpecialSchemes),
                     [&](std::string_view scheme) { return component_matches(protocol, scheme); });
}

// Reads a pattern string into literal text and wildcards, refusing what this subset does not
// support. `prefix_code_point` is "/" for paths (it binds to a following group) and empty
// otherwise; with wildcards alone it only changes how the text is split for encoding.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, std::u32string prefix_code_point,
                EncodingCallback encode)
      : tokens_(std::move(tokens)),
        prefix_code_point_(std::move(prefix_code_point)),
        encode_(std::move(encode)) {}

  // A char, name or wildcard run makes a part. Plain or escaped chars collect in pending_. A
  // "{...}" group reads a prefix, a body and a suffix. Anything else flushes the pending text and
  // must be the end token. For example, "a*b" gives the literals {"a","b"} once encoded.
  Result<Literals> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::kChar);
      const Token* name_token = try_consume(TokenType::kName);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::u32string prefix = char_token ? char_token->value : std::u32string();
        // Only the prefix code point ("/" in special paths) stays bound to the part. Any other
        // char is added to the pending text.
        if (!prefix.empty() && prefix != prefix_code_point_) {
          pending_ += prefix;
          prefix.clear();
        }
        if (auto r = maybe_add_part_from_pending(); !r) return fail(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, U"", modifier); !r)
          return fail(r.error());
        continue;
      }
      // No name or wildcard followed, so the char or escaped char is literal text.
      const Token* fixed = char_token ? char_token : try_consume(TokenType::kEscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // With no wildcard inside, the whole group is literal text: "{abc}" adds "abc". With one, as
      // in "{a*b}", the prefix and suffix sit on either side of it.
      if (try_consume(TokenType::kOpen)) {
        const std::u32string prefix = consume_text();
        name_token = try_consume(TokenType::kName);
        regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        const std::u32string suffix = consume_text();
        if (auto r = consume_required(TokenType::kClose); !r) return fail(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier); !r)
          return fail(r.error());
        continue;
      }
      // Anything else is only valid as the end. A stray "}" fails here, and so does "**", whose
      // second "*" was taken as a modifier.
      if (auto r = maybe_add_part_from_pending(); !r) return fail(r.error());
      if (auto r = consume_required(TokenType::kEnd); !r) return fail(r.error());
    }
    return std::move(literals_);
  }

 private:
  // tokens_ always ends with the end token, which only consume_required takes. Once it is taken
  // the loop stops, so index_ stays within tokens_.
  const Token* try_consume(TokenType type) {
    if (tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  // A "*" right after a part is read as a modifier, not as a second wildcard.
  const Token* try_consume_modifier() {
    const Token* token = try_consume(TokenType::kOtherModifier);
    return token ? token : try_consume(TokenType::kAsterisk);
  }
  // After a name only a regexp may follow. A bare "*" counts as a wildcard only when there is no
  // name.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::kRegexp);
    if (!name_token && !token) token = try_consume(TokenType::kAsterisk);
    return token;
  }
  Result<void> consume_required(TokenType type) {
    if (try_consume(type)) return {};
    const Token& found = tokens_[index_];
    if (found.type == TokenType::kOtherModifier || found.type == TokenType::kAsterisk)
      return fail("modifiers are not supported");
    if (found.type == TokenType::kEnd) return fail("unexpected end of the text");
    return fail(subst("unexpected \"{}\"", encode_utf8(found.value)));
  }
  // Joins consecutive plain and escaped chars, such as the "a" in "{a*b}".
  std::u32string consume_text() {
    std::u32string result;
    while (true) {
      const Token* token = try_consume(TokenType::kChar);
      if (!token) token = try_consume(TokenType::kEscapedChar);
      if (!token) return result;
      result += token->value;
    }
  }

  // Text is encoded as one run and appended to the current literal. If the component's encoder
  // refuses the text, its error passes up.
  Result<void> append_encoded(std::u32string_view text) {
    if (text.empty()) return {};
    auto encoded = encode_(encode_utf8(text));
    if (!encoded) return fail(encoded.error());
    literals_.back() += *encoded;
    return {};
  }

  // Flushing pending_ before a wildcard keeps literal text on its own side of the wildcard.
  Result<void> maybe_add_part_from_pending() {
    auto result = append_encoded(pending_);
    pending_.clear();
    return result;
  }

  // A wildcard closes the current literal after the prefix, then opens a new one that starts with
  // the suffix. So "{a*b}" yields {"a","b"}.
  Result<void> add_part(std::u32string_view prefix, const Token* name_token,
                        const Token* regexp_or_wildcard, std::u32string_view suffix,
                        const Token* modifier) {
    if (name_token) return fail("named groups are not supported");
    if (regexp_or_wildcard && regexp_or_wildcard->type == TokenType::kRegexp)
      return fail("regular expression groups are not supported");
    if (modifier) return fail("modifiers are not supported");
    if (!regexp_or_wildcard) {
      // A "{text}" group without a modifier is plain text.
      pending_ += prefix;
      return {};
    }
    if (auto r = maybe_add_part_from_pending(); !r) return r;
    if (auto r = append_encoded(prefix); !r) return r;
    literals_.emplace_back();
    return append_encoded(suffix);
  }

  std::vector<Token> tokens_;
  std::u32string prefix_code_point_;
  EncodingCallback encode_;
  std::size_t index_ = 0;
  std::u32string pending_;
  // Starts with one empty literal, so k wildcards always give k + 1 literals: "*" gives {"", ""},
  // which matches any value.
  Literals literals_{std::string()};
};

// A malformed token is an error here, whereas the constructor string only records it.
Result<Literals> compile_component(std::string_view input, std::u32string prefix_code_point,
                                   const EncodingCallback& encode) {
  auto tokens = Tokenizer(decode_utf8_lossy(input), TokenizePolicy::kStrict).tokenize();
  if (!tokens) return fail(tokens.error());
  return PatternParser(std::move(*tokens), std::move(prefix_code_point), encode).parse();
}

Result<Literals> compile_protocol(std::string_view input) {
  return compile_component(input, U"", [](std::string_view v) { return url_parts::scheme(v); });
}

// --- splitting the constructor string ---

class ConstructorStringParser {
 public:
  // Splits the whole pattern string into component strings with a state machine over lenient
  // tokens. Groups are stepped over unread. A component's text runs from component_start_ to the
  // token where its state changes.
  explicit ConstructorStringParser(std::string_view input) : input_(decode_utf8_lossy(input)) {}

  Result<Fields> parse() {
    auto tokens = Tokenizer(input_, TokenizePolicy::kLenient).tokenize();
    if (!tokens) return fail(tokens.error());
    tokens_ = std::move(*tokens);
    while (token_index_ < tokens_.size()) {
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::kEnd) {
        // No scheme was found: a relative pattern, which needs a base URL we never have, so
        // it is refused for want of a scheme.
        if (state_ == State::kInit) return result_;
        // The authority ended without "@", "/", "?" or "#", so it is rewound and read again as the
        // hostname.
        if (state_ == State::kAuthority) {
          rewind_and_set_state(State::kHostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::kDone, 0);
        break;
      }
      // Inside "{...}" no delimiter counts, so a ":" or "/" in a group never switches component.
      // The closing "}" still runs the state.
      if (is_group_open()) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (is_group_close()) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      if (auto r = run_state(); !r) return fail(r.error());
      token_index_ += token_increment_;
    }
    if (result_[kHostname] && !result_[kPort]) result_[kPort] = std::string();
    return result_;
  }

 private:
  enum class State {
    kInit,
    kProtocol,
    kAuthority,
    kUsername,
    kPassword,
    kHostname,
    kPort,
    kPathname,
    kSearch,
    kHash,
    kDone,
  };

  // kInit, kAuthority and kDone produce no component string.
  static std::optional<Part> part_of(State state) {
    switch (state) {
      case State::kProtocol:
        return kProtocol;
      case State::kUsername:
        return kUsername;
      case State::kPassword:
        return kPassword;
      case State::kHostname:
        return kHostname;
      case State::kPort:
        return kPort;
      case State::kPathname:
        return kPathname;
      case State::kSearch:
        return kSearch;
      case State::kHash:
        return kHash;
      default:
        return std::nullopt;
    }
  }

  Result<void> run_state() {
    switch (state_) {
      case State::kInit:
        // A ":" seen in the initial state means the text so far is a scheme. It is rewound and
        // read again in the protocol state.
        if (is_protocol_suffix()) rewind_and_set_state(State::kProtocol);
        break;
      case State::kProtocol:
        if (is_protocol_suffix()) {
          if (auto r = compute_protocol_matches_a_special_scheme_flag(); !r) return r;
          State next_state = State::kPathname;
          std::size_t skip = 1;
          if (next_is_authority_slashes()) {
            next_state = State::kAuthority;
            skip = 3;
          } else if (protocol_matches_a_special_scheme_) {
            next_state = State::kAuthority;
          }
          change_state(next_state, skip);
        }
        break;
      case State::kAuthority:
        // An "@" means the authority begins with userinfo. Meeting "/", "?" or "#" first means it
        // was all host.
        if (is_identity_terminator()) {
          rewind_and_set_state(State::kUsername);
        } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set_state(State::kHostname);
        }
        break;
      case State::kUsername:
        if (is_password_prefix()) {
          change_state(State::kPassword, 1);
        } else if (is_identity_terminator()) {
          change_state(State::kHostname, 1);
        }
        break;
      case State::kPassword:
        if (is_identity_terminator()) change_state(State::kHostname, 1);
        break;
      case State::kHostname:
        // Colons inside "[...]" belong to an IPv6 address, so a ":" starts the port only at
        // bracket depth zero.
        if (is_ipv6_open()) {
          ++hostname_ipv6_bracket_depth_;
        } else if (is_ipv6_close()) {
          --hostname_ipv6_bracket_depth_;
        } else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) {
          change_state(State::kPort, 1);
        } else if (is_pathname_start()) {
          // The "/" stays in the path (skip 0), while "?" and "#" are skipped.
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPort:
        if (is_pathname_start()) {
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPathname:
        if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kSearch:
        if (is_hash_prefix()) change_state(State::kHash, 1);
        break;
      case State::kHash:
      case State::kDone:
        break;
    }
    return {};
  }

  // Stores the text of the component being left, fills in the components that were passed over,
  // then starts the next one after skip tokens. token_increment_ becomes 0 because token_index_
  // has already moved.
  void change_state(State new_state, std::size_t skip) {
    if (state_ != State::kInit && state_ != State::kAuthority && state_ != State::kDone) {
      result_[*part_of(state_)] = make_a_component_string();
    }
    if (state_ != State::kInit && new_state != State::kDone) {
      const bool before_host = state_ == State::kProtocol || state_ == State::kAuthority ||
                               state_ == State::kUsername || state_ == State::kPassword;
      const bool before_path = before_host || state_ == State::kHostname || state_ == State::kPort;
      // Leaving the pre-host states straight for a later part means there was no host. For
      // example, "urn:x" goes from the protocol to the path, so the host becomes "".
      if (before_host &&
          (new_state == State::kPort || new_state == State::kPathname ||
           new_state == State::kSearch || new_state == State::kHash) &&
          !result_[kHostname]) {
        result_[kHostname] = std::string();
      }
      if (before_path && (new_state == State::kSearch || new_state == State::kHash) &&
          !result_[kPathname]) {
        // A missing path before a query or fragment is "/" for special schemes and "" otherwise.
        result_[kPathname] = protocol_matches_a_special_scheme_ ? "/" : "";
      }
      if ((before_path || state_ == State::kPathname) && new_state == State::kHash &&
          !result_[kSearch]) {
        result_[kSearch] = std::string();
      }
    }
    state_ = new_state;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Returns to the component's first token so it is read again under a new state. A
  // token_increment_ of 0 stops the main loop from stepping past it.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }

  // An index past the end returns the last token, the end token, so lookahead such as
  // next_is_authority_slashes stays within the vector.
  const Token& get_a_safe_token(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  // Matches a one-code-point token with no pattern meaning: plain, escaped or invalid. So "\:"
  // still ends a scheme.
  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& token = get_a_safe_token(index);
    if (token.value.size() != 1 || token.value[0] != value) return false;
    return token.type == TokenType::kChar || token.type == TokenType::kEscapedChar ||
           token.type == TokenType::kInvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') &&
           is_non_special_pattern_char(token_index_ + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, '/'); }
  // A "?" right after a name, regexp, group or wildcard is a modifier, not the start of a query.
  // In "*?", the "?" stays in the current component.
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    if (tokens_[token_index_].value != U"?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = get_a_safe_token(token_index_ - 1).type;
    return previous != TokenType::kName && previous != TokenType::kRegexp &&
           previous != TokenType::kClose && previous != TokenType::kAsterisk;
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }
  bool is_group_open() const { return tokens_[token_index_].type == TokenType::kOpen; }
  bool is_group_close() const { return tokens_[token_index_].type == TokenType::kClose; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, ']'); }

  // Takes the code points from the component's first token to the current token, including any
  // group syntax as written.
  std::string make_a_component_string() const {
    const std::size_t start = get_a_safe_token(component_start_).index;
    const std::size_t end = tokens_[token_index_].index;
    return encode_utf8(std::u32string_view(input_).substr(start, end - start));
  }

  // The protocol is compiled on the spot because whether it is special decides both the authority
  // rule and the default path.
  Result<void> compute_protocol_matches_a_special_scheme_flag() {
    const auto protocol = compile_protocol(make_a_component_string());
    if (!protocol) return fail("protocol: " + protocol.error());
    if (matches_a_special_scheme(*protocol)) protocol_matches_a_special_scheme_ = true;
    return {};
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  Fields result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  // 1 steps to the next token. 0 applies after a state change or rewind that has already placed
  // token_index_.
  std::size_t token_increment_ = 1;
  std::size_t group_depth_ = 0;
  std::size_t hostname_ipv6_bracket_depth_ = 0;
  bool protocol_matches_a_special_scheme_ = false;
  State state_ = State::kInit;
};

// --- canonicalising literal text ---

bool hostname_pattern_is_an_ipv6_address(std::string_view input) {
  // An IPv6 host starts with "[", which may also be written as "{[" or "\[".
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

// Only hex digits, brackets and colons pass, lowercased, so "[FE80::1]" becomes "[fe80::1]". It is
// used only for hosts that hold a wildcard.
Result<std::string> canonicalize_an_ipv6_hostname(std::string_view value) {
  std::string result;
  for (const char c : value) {
    if (!is_ascii_hex_digit(c) && c != '[' && c != ']' && c != ':')
      return fail("invalid IPv6 address");
    result += ascii_lower(c);
  }
  return result;
}

// A piece of a path keeps its relation to the slash before it: a piece without a leading
// slash is written behind a stand-in segment so that dot segments at its start stay as they
// are, and the stand-in is cut off again.
Result<std::string> canonicalize_a_pathname(std::string_view value) {
  const bool leading_slash = !value.empty() && value.front() == '/';
  const std::string modified = (leading_slash ? "" : "/-") + std::string(value);
  std::string result = url_parts::path(modified);
  // Removes the two characters "/-" added in front.
  if (!leading_slash) result.erase(0, 2);
  return result;
}

// Uses lenient tokens so any host text gets an answer. Only a bare "*" counts; an escaped one does
// not.
bool has_wildcard(std::string_view input) {
  const auto tokens = Tokenizer(decode_utf8_lossy(input), TokenizePolicy::kLenient).tokenize();
  return tokens && std::any_of(tokens->begin(), tokens->end(),
                               [](const Token& t) { return t.type == TokenType::kAsterisk; });
}

}  // namespace

// Splits the string, requires a scheme, widens absent parts and drops a default port. It then
// compiles the protocol first, because its specialness picks the host and path encoders, and
// finally the other seven parts.
Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return fail(subst("invalid URL pattern \"{}\": {}", text, reason));
  };

  auto parsed = ConstructorStringParser(text).parse();
  if (!parsed) return refuse(parsed.error());
  Fields fields = std::move(*parsed);
  // A pattern like "/index.html" never reaches the protocol state, so it is refused here.
  if (!fields[kProtocol]) return refuse("no scheme");

  // Widening: a pattern that names no path, query or fragment means any of them.
  if (!fields[kPathname] || fields[kPathname]->empty() || *fields[kPathname] == "/")
    fields[kPathname] = "*";
  if (!fields[kSearch] || fields[kSearch]->empty()) fields[kSearch] = "*";
  if (!fields[kHash] || fields[kHash]->empty()) fields[kHash] = "*";
  // Any field still absent, such as username and password, matches anything.
  for (auto& field : fields) {
    if (!field) field = "*";
  }
  // A port equal to the scheme's default becomes empty, which is the value matches compares when a
  // URL has no port.
  if (const auto port = default_port(*fields[kProtocol]);
      port && *fields[kPort] == std::to_string(*port))
    fields[kPort] = "";

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const auto compile_part = [&](Part part, std::u32string prefix_code_point,
                                const EncodingCallback& encode) -> Result<void> {
    auto literals = compile_component(*fields[part], std::move(prefix_code_point), encode);
    if (!literals) return fail(subst("{}: {}", kPartNames[part], literals.error()));
    pattern.components_[part] = std::move(*literals);
    return {};
  };

  auto protocol = compile_protocol(*fields[kProtocol]);
  if (!protocol) return refuse(subst("protocol: {}", protocol.error()));
  pattern.components_[kProtocol] = std::move(*protocol);
  const bool special = matches_a_special_scheme(pattern.components_[kProtocol]);

  const EncodingCallback userinfo = [](std::string_view v) -> Result<std::string> {
    return url_parts::userinfo(v);
  };
  // A literal that is the whole host is read as a host (so "127.1" is "127.0.0.1"); one beside
  // a wildcard is only a piece of a host name.
  const std::string& hostname = *fields[kHostname];
  EncodingCallback host = [special](std::string_view v) { return url_parts::hostname(v, special); };
  // A host with a wildcard cannot be parsed as a whole host, so its pieces are encoded alone. An
  // IPv6-looking host is only checked and lowercased.
  if (has_wildcard(hostname)) {
    host = [special](std::string_view v) { return url_parts::hostname_piece(v, special); };
    if (hostname_pattern_is_an_ipv6_address(hostname)) host = canonicalize_an_ipv6_hostname;
  }
  const EncodingCallback port = [](std::string_view v) { return url_parts::port(v); };
  EncodingCallback path = canonicalize_a_pathname;
  // Non-special schemes keep an opaque path.
  if (!special) path = [](std::string_view v) { return url_parts::opaque_path(v); };
  const EncodingCallback search = [](std::string_view v) -> Result<std::string> {
    return url_parts::query(v);
  };
  const EncodingCallback hash = [](std::string_view v) -> Result<std::string> {
    return url_parts::fragment(v);
  };

  struct Step {
    Part part;
    const char32_t* prefix_code_point;
    const EncodingCallback* encode;
  };
  // The protocol was compiled above. These seven steps fill the rest of components_.
  const Step steps[] = {{kUsername, U"", &userinfo},
                        {kPassword, U"", &userinfo},
                        {kHostname, U"", &host},
                        {kPort, U"", &port},
                        {kPathname, special ? U"/" : U"", &path},
                        {kSearch, U"", &search},
                        {kHash, U"", &hash}};
  for (const Step& step : steps) {
    if (auto r = compile_part(step.part, step.prefix_code_point, *step.encode); !r)
      return refuse(r.error());
  }
  return pattern;
}

// Every component must match. An absent port, host, query or fragment compares as an empty string,
// so it matches "*" or an empty literal only.
bool UrlPattern::matches(const vemo::Url& url) const {
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  const std::string values[] = {
      url.scheme(), url.username(), url.password(),           url.host().value_or(""),
      port,         url.path(),     url.query().value_or(""), url.fragment().value_or("")};
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (!component_matches(components_[i], values[i])) return false;
  }
  return true;
}

// An address that does not parse as a URL matches no pattern.
bool UrlPattern::matches(std::string_view address) const {
  const auto url = vemo::Url::parse(address);
  return url && matches(*url);
}

}  // namespace vemo::config
