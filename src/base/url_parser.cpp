/*
 * Implements the URL parser as a state machine over code points. UrlParser::run decodes the input,
 * trims C0 controls and spaces at both ends when no state override is given, removes every tab and
 * newline, then hands the text to a Machine. The Machine keeps a pointer, a buffer that collects
 * the current part, and three flags. Its run loop calls the member function for the current state
 * and then advances the pointer by one. A state that wants the next state to see the same code
 * point moves the pointer back first. States write each finished part straight into the target
 * Url, copying parts of the base for relative input, and with an override they stop once that part
 * is written.
 */
#include "base/url_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode.hpp"
#include "base/url_host.hpp"

namespace vemo {

namespace {

using State = UrlParser::State;

// Returned by c() when the pointer is before the start or at or past the end; it is above every
// Unicode code point, so it never equals an input character.
constexpr char32_t kEof = 0xFFFFFFFF;

// Code points 0x00 through 0x20, which covers the C0 controls and space; a whole address loses
// these at both ends.
bool is_c0_control_or_space(char32_t c) {
  return c <= 0x20;
}
bool is_tab_or_newline(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D;
}

// Keeps the low byte of each code point, so callers pass only ASCII text, such as the scheme
// buffer or a path buffer that is already percent-encoded.
std::string narrow(std::u32string_view ascii) {
  std::string out;
  out.reserve(ascii.size());
  for (const char32_t c : ascii)
    out += static_cast<char>(c);
  return out;
}

// "%2e" counts as a dot in any letter case, so "%2E" is a single-dot segment too.
bool is_single_dot_segment(std::u32string_view s) {
  return s == U"." || equals_ignoring_ascii_case(s, U"%2e");
}

bool is_double_dot_segment(std::u32string_view s) {
  return s == U".." || equals_ignoring_ascii_case(s, U".%2e") ||
         equals_ignoring_ascii_case(s, U"%2e.") || equals_ignoring_ascii_case(s, U"%2e%2e");
}

// Accepts "|" as well as ":", so "C|" qualifies; path_state rewrites it to "C:" when it becomes
// the first segment of a file path.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Checks the stored byte form of a path segment, where only ":" remains after path_state's
// rewrite.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True for "C:" alone or when "/", "\", "?" or "#" follows it; "C:x" is false, so that text is not
// read as a drive.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// kNext lets run() advance the pointer and go on; kDone ends the run at once, which is how an
// override stops after its part.
enum class Flow { kNext, kDone };
using Step = Result<Flow>;

}  // namespace

// One run of the machine: its pointer, buffer and flags, and one member function per state.
class UrlParser::Machine {
 public:
  Machine(std::u32string input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(std::move(input)),
        base_(base),
        url_(url),
        override_(state_override),
        state_(state_override.value_or(State::kSchemeStart)) {}

  // Each kNext step is followed by one increment, so end of input reaches a state exactly once.
  // For "a:" of size 2, pointer 2 is handed over as kEof and the loop then stops. A state that
  // backs up at kEof is handed kEof a second time on the next pass.
  Result<void> run() {
    while (true) {
      const Step step = run_state();
      if (!step) return fail(step.error());
      if (*step == Flow::kDone) return {};
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return {};
      ++pointer_;
    }
  }

 private:
  // Both host states share host_state; the only difference is that a kHostname override rejects a
  // port.
  Step run_state() {
    switch (state_) {
      case State::kSchemeStart:
        return scheme_start_state();
      case State::kScheme:
        return scheme_state();
      case State::kNoScheme:
        return no_scheme_state();
      case State::kSpecialRelativeOrAuthority:
        return special_relative_or_authority_state();
      case State::kPathOrAuthority:
        return path_or_authority_state();
      case State::kRelative:
        return relative_state();
      case State::kRelativeSlash:
        return relative_slash_state();
      case State::kSpecialAuthoritySlashes:
        return special_authority_slashes_state();
      case State::kSpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state();
      case State::kAuthority:
        return authority_state();
      case State::kHost:
      case State::kHostname:
        return host_state();
      case State::kPort:
        return port_state();
      case State::kFile:
        return file_state();
      case State::kFileSlash:
        return file_slash_state();
      case State::kFileHost:
        return file_host_state();
      case State::kPathStart:
        return path_start_state();
      case State::kPath:
        return path_state();
      case State::kOpaquePath:
        return opaque_path_state();
      case State::kQuery:
        return query_state();
      case State::kFragment:
        return fragment_state();
    }
    return fail("unknown parser state");
  }

  // --- the code point at the pointer and what follows it ---

  char32_t c() const {
    // The pointer can be -1 after a restart or a back-up at position 0, and it can equal the size
    // at the end; both give kEof.
    return pointer_ >= 0 && pointer_ < static_cast<std::ptrdiff_t>(input_.size())
               ? input_[static_cast<std::size_t>(pointer_)]
               : kEof;
  }
  std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  // Requires the pointer to lie between 0 and the input size; at the size it gives an empty view.
  std::u32string_view from_pointer() const {
    return std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  bool remaining_starts_with(char32_t ch) const {
    const auto rest = remaining();
    return !rest.empty() && rest.front() == ch;
  }

  bool has_base() const { return base_ != nullptr; }
  bool base_has_opaque_path() const { return base_ && base_->opaque_path_.has_value(); }
  bool is_special() const { return is_special_scheme(url_.scheme_); }
  bool includes_credentials() const { return !url_.username_.empty() || !url_.password_.empty(); }
  bool is_special_backslash() const { return is_special() && c() == '\\'; }

  void shorten_path() {
    auto& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  // Needs a non-null base; it is called only on branches that a base reached.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // The host text is encoded back to UTF-8; a non-special scheme makes the host parser keep it as
  // an opaque host.
  Result<std::string> parse_host_buffer() {
    return parse_url_host(encode_utf8(buffer_), !is_special());
  }

  // --- states ---

  Step scheme_start_state() {
    // Without an override, a first code point that is not a letter means no scheme, and the
    // pointer is moved back so that code point is read again.
    if (is_ascii_alpha(c())) {
      buffer_ += ascii_lower(c());
      state_ = State::kScheme;
    } else if (!override_) {
      state_ = State::kNoScheme;
      --pointer_;
    } else {
      return fail("invalid scheme");
    }
    return Flow::kNext;
  }

  Step scheme_state() {
    if (is_ascii_alphanumeric(c()) || c() == '+' || c() == '-' || c() == '.') {
      buffer_ += ascii_lower(c());
    } else if (c() == ':') {
      // With an override, each early kDone leaves the scheme unchanged without an error. For
      // example, an "http" URL keeps its scheme when it is given "foo", and a file URL with an
      // empty host keeps "file".
      const std::string candidate = narrow(buffer_);
      if (override_) {
        if (is_special() && !is_special_scheme(candidate)) return Flow::kDone;
        if (!is_special() && is_special_scheme(candidate)) return Flow::kDone;
        if ((includes_credentials() || url_.port_) && candidate == "file") return Flow::kDone;
        if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) return Flow::kDone;
      }
      url_.scheme_ = candidate;
      if (override_) {
        // Changing to a scheme whose default port is the stored port drops the port, for example
        // port 443 when the scheme becomes "https".
        if (url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
        return Flow::kDone;
      }
      buffer_.clear();
      if (url_.scheme_ == "file") {
        state_ = State::kFile;
      } else if (is_special() && has_base() && base_->scheme_ == url_.scheme_) {
        state_ = State::kSpecialRelativeOrAuthority;
      } else if (is_special()) {
        state_ = State::kSpecialAuthoritySlashes;
      } else if (remaining_starts_with('/')) {
        state_ = State::kPathOrAuthority;
        ++pointer_;
      } else {
        // A non-special scheme with no "/" after the colon gets an opaque path, so "mailto:a@b"
        // gets "a@b".
        url_.opaque_path_ = std::string();
        state_ = State::kOpaquePath;
      }
    } else if (!override_) {
      buffer_.clear();
      state_ = State::kNoScheme;
      // A code point that a scheme cannot hold, or no ":" at all, means the whole input is re-read
      // as relative; -1 becomes 0 after run()'s increment.
      pointer_ = -1;  // start over from the first code point
    } else {
      return fail("invalid scheme");
    }
    return Flow::kNext;
  }

  Step no_scheme_state() {
    if (!has_base()) return fail("relative URL without a base");
    // Against a base with an opaque path, only input that starts with "#" can resolve, and it
    // keeps the base's scheme, path and query.
    if (base_has_opaque_path() && c() != '#') {
      return fail("relative URL against a base with an opaque path");
    }
    if (base_has_opaque_path()) {
      url_.scheme_ = base_->scheme_;
      url_.opaque_path_ = base_->opaque_path_;
      url_.query_ = base_->query_;
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    } else if (base_->scheme_ != "file") {
      state_ = State::kRelative;
      --pointer_;
    } else {
      state_ = State::kFile;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step special_relative_or_authority_state() {
    // Input such as "//h" after a scheme that matches a special base names a new authority; the
    // increment skips the second slash.
    if (c() == '/' && remaining_starts_with('/')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::kRelative;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step path_or_authority_state() {
    if (c() == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step relative_state() {
    url_.scheme_ = base_->scheme_;
    if (c() == '/') {
      state_ = State::kRelativeSlash;
    } else if (is_special_backslash()) {
      state_ = State::kRelativeSlash;
    } else {
      copy_authority_from_base();
      url_.path_segments_ = base_->path_segments_;
      url_.query_ = base_->query_;
      if (c() == '?') {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (c() == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (c() != kEof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::kPath;
        --pointer_;
      }
    }
    return Flow::kNext;
  }

  Step relative_slash_state() {
    // "//" after the scheme names a new host, while a single "/" keeps the base's authority and
    // replaces the whole path.
    if (is_special() && (c() == '/' || c() == '\\')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
    } else if (c() == '/') {
      state_ = State::kAuthority;
    } else {
      copy_authority_from_base();
      state_ = State::kPath;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step special_authority_slashes_state() {
    // "http:h" has no "//" and still reaches the authority; moving the pointer back lets the next
    // state see "h".
    if (c() == '/' && remaining_starts_with('/')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step special_authority_ignore_slashes_state() {
    // Skips any run of slashes and backslashes, so "http:\\/h" still has host "h".
    if (c() != '/' && c() != '\\') {
      state_ = State::kAuthority;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step authority_state() {
    if (c() == '@') {
      // Each "@" turns the buffer into userinfo. A later "@" puts "%40" before the new text, so
      // the earlier "@" stays part of the credentials and only the last one ends them.
      // password_token_seen_ persists, so only the first ":" across all pieces splits the username
      // from the password.
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (const char32_t code_point : buffer_) {
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        auto& target = password_token_seen_ ? url_.password_ : url_.username_;
        append_percent_encoded(target, code_point, PercentEncodeSet::kUserinfo);
      }
      buffer_.clear();
    } else if (c() == kEof || c() == '/' || c() == '?' || c() == '#' || is_special_backslash()) {
      if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += c();
    }
    return Flow::kNext;
  }

  Step host_state() {
    // The host of a file URL set by an override goes through the file-host rules.
    if (override_ && url_.scheme_ == "file") {
      --pointer_;
      state_ = State::kFileHost;
    } else if (c() == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail("empty host");
      if (override_ == State::kHostname) return fail("unexpected port");
      auto host = parse_host_buffer();
      if (!host) return fail(host.error());
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::kPort;
    } else if (c() == kEof || c() == '/' || c() == '?' || c() == '#' || is_special_backslash()) {
      // The pointer moves back so the path-start state sees the terminator. A special URL needs a
      // non-empty host. Under an override, an empty host cannot replace one that has credentials
      // or a port.
      --pointer_;
      if (is_special() && buffer_.empty()) return fail("empty host");
      if (override_ && buffer_.empty() && (includes_credentials() || url_.port_)) {
        return fail("empty host");
      }
      auto host = parse_host_buffer();
      if (!host) return fail(host.error());
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::kPathStart;
      if (override_) return Flow::kDone;
    } else {
      if (c() == '[') inside_brackets_ = true;
      if (c() == ']') inside_brackets_ = false;
      buffer_ += c();
    }
    return Flow::kNext;
  }

  Step port_state() {
    if (is_ascii_digit(c())) {
      buffer_ += c();
    } else if (c() == kEof || c() == '/' || c() == '?' || c() == '#' || is_special_backslash() ||
               override_) {
      if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (const char32_t digit : buffer_) {
          port = port * 10 + (digit - '0');
          if (port > 65535) return fail("invalid port number");
        }
        const auto value = static_cast<std::uint16_t>(port);
        if (default_port(url_.scheme_) == value) {
          url_.port_.reset();
        } else {
          url_.port_ = value;
        }
        buffer_.clear();
        if (override_) return Flow::kDone;
      }
      if (override_) return fail("invalid port number");
      state_ = State::kPathStart;
      --pointer_;
    } else {
      return fail("invalid port number");
    }
    return Flow::kNext;
  }

  Step file_state() {
    url_.scheme_ = "file";
    // A file URL always has a host, empty unless the base or the authority gives one.
    url_.host_ = std::string();
    if (c() == '/' || c() == '\\') {
      state_ = State::kFileSlash;
    } else if (has_base() && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_segments_ = base_->path_segments_;
      url_.query_ = base_->query_;
      if (c() == '?') {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (c() == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (c() != kEof) {
        url_.query_.reset();
        // Relative input that starts with a drive letter begins a fresh path instead of resolving
        // against the base path.
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path_segments_.clear();
        }
        state_ = State::kPath;
        --pointer_;
      }
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step file_slash_state() {
    if (c() == '/' || c() == '\\') {
      state_ = State::kFileHost;
    } else {
      if (has_base() && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_segments_.empty() &&
            is_normalized_windows_drive_letter(base_->path_segments_[0])) {
          url_.path_segments_.push_back(base_->path_segments_[0]);
        }
      }
      state_ = State::kPath;
      --pointer_;
    }
    return Flow::kNext;
  }

  Step file_host_state() {
    if (c() == kEof || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
      --pointer_;
      if (!override_ && is_windows_drive_letter(buffer_)) {
        // The buffer is kept: the path state reads it as the drive letter.
        state_ = State::kPath;
      } else if (buffer_.empty()) {
        url_.host_ = std::string();
        if (override_) return Flow::kDone;
        state_ = State::kPathStart;
      } else {
        auto host = parse_host_buffer();
        if (!host) return fail(host.error());
        if (*host == "localhost") host->clear();
        url_.host_ = std::move(*host);
        if (override_) return Flow::kDone;
        buffer_.clear();
        state_ = State::kPathStart;
      }
    } else {
      buffer_ += c();
    }
    return Flow::kNext;
  }

  Step path_start_state() {
    if (is_special()) {
      state_ = State::kPath;
      // A special URL skips one leading "/" or "\"; any other first code point is moved back for
      // the path state.
      if (c() != '/' && c() != '\\') --pointer_;
    } else if (!override_ && c() == '?') {
      url_.query_ = std::string();
      state_ = State::kQuery;
    } else if (!override_ && c() == '#') {
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    } else if (c() != kEof) {
      state_ = State::kPath;
      if (c() != '/') --pointer_;
    } else if (override_ && !url_.host_) {
      // An override on an empty non-special value with no host leaves one empty segment.
      url_.path_segments_.emplace_back();
    }
    return Flow::kNext;
  }

  Step path_state() {
    // A segment ends at "/", at a special "\", at kEof, and at "?" or "#" except under an
    // override. ".." removes the last segment, and at the end of the path it also adds an empty
    // one. ".." at the end or "." at the end leave a trailing slash, so "/a/b/.." becomes "/a/".
    const bool slash = c() == '/' || is_special_backslash();
    if (c() == kEof || slash || (!override_ && (c() == '?' || c() == '#'))) {
      if (is_double_dot_segment(buffer_)) {
        shorten_path();
        if (!slash) url_.path_segments_.emplace_back();
      } else if (is_single_dot_segment(buffer_) && !slash) {
        url_.path_segments_.emplace_back();
      } else if (!is_single_dot_segment(buffer_)) {
        if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
            is_windows_drive_letter(buffer_)) {
          // The first segment of a file path has its drive letter normalized, so "C|" is stored as
          // "C:".
          buffer_[1] = ':';
        }
        url_.path_segments_.push_back(narrow(buffer_));
      }
      buffer_.clear();
      if (c() == '?') {
        url_.query_ = std::string();
        state_ = State::kQuery;
      }
      if (c() == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      }
    } else {
      // Each code point is percent-encoded with the path set before buffering, so the buffer holds
      // only bytes and narrow() loses nothing. Dot checks still match "%2e" because the input text
      // is buffered as it stands.
      std::string encoded;
      append_percent_encoded(encoded, c(), PercentEncodeSet::kPath);
      for (const char ch : encoded)
        buffer_ += static_cast<unsigned char>(ch);
    }
    return Flow::kNext;
  }

  Step opaque_path_state() {
    // opaque_path_ already holds a value, set either by the scheme state or by blank().
    auto& path = *url_.opaque_path_;
    if (c() == '?') {
      url_.query_ = std::string();
      state_ = State::kQuery;
    } else if (c() == '#') {
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    } else if (c() == ' ') {
      // A space that a query or fragment follows would otherwise be lost when the URL is
      // written without them.
      path += (remaining_starts_with('?') || remaining_starts_with('#')) ? "%20" : " ";
    } else if (c() != kEof) {
      append_percent_encoded(path, c(), PercentEncodeSet::kC0Control);
    }
    return Flow::kNext;
  }

  Step query_state() {
    // The query is encoded only once it is whole, with the special set for special schemes. Under
    // an override, "#" stays in the query. query_ must already hold a value.
    if ((!override_ && c() == '#') || c() == kEof) {
      const auto set = is_special() ? PercentEncodeSet::kSpecialQuery : PercentEncodeSet::kQuery;
      std::string& query = *url_.query_;
      for (const char32_t code_point : buffer_)
        append_percent_encoded(query, code_point, set);
      buffer_.clear();
      if (c() == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      }
    } else if (c() != kEof) {
      buffer_ += c();
    }
    return Flow::kNext;
  }

  Step fragment_state() {
    // fragment_ must already hold a value, which the state that entered this state set to empty.
    if (c() != kEof) append_percent_encoded(*url_.fragment_, c(), PercentEncodeSet::kFragment);
    return Flow::kNext;
  }

  std::u32string input_;
  const Url* base_;
  Url& url_;
  std::optional<State> override_;
  State state_;
  // This buffer is shared by all states; each state that finishes a part clears it before the next
  // part begins.
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // The pointer is signed because it may sit at -1 before the first code point.
  std::ptrdiff_t pointer_ = 0;
};

// "file" and every non-special scheme have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return std::find(std::begin(kSpecialSchemes), std::end(kSpecialSchemes), scheme) !=
         std::end(kSpecialSchemes);
}

Result<void> UrlParser::run(std::string_view input, const Url* base, Url& url,
                            std::optional<State> state_override) {
  // Bytes that are not valid UTF-8 are decoded lossily instead of failing. With an override, only
  // tabs and newlines are removed, so a leading space in a setter value is kept.
  std::u32string text = decode_utf8_lossy(input);
  if (!state_override) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_c0_control_or_space(text[begin]))
      ++begin;
    while (end > begin && is_c0_control_or_space(text[end - 1]))
      --end;
    text = text.substr(begin, end - begin);
  }
  std::erase_if(text, is_tab_or_newline);

  Machine machine(std::move(text), base, url, state_override);
  return machine.run();
}

Url UrlParser::blank(std::string_view scheme, bool opaque_path) {
  Url url;
  url.scheme_ = std::string(scheme);
  // The state machine's opaque-path state writes into this empty string.
  if (opaque_path) url.opaque_path_ = std::string();
  return url;
}

}  // namespace vemo
