#include "report/credentials.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace vemo::report {

namespace {

using Text = std::u32string;
using View = std::u32string_view;

// A JWT: three base64url parts joined by full stops, the first a JSON object's encoding ("eyJ");
// the signature may be empty.
bool is_base64url(char32_t c) {
  return is_ascii_alphanumeric(c) || c == U'-' || c == U'_';
}

// The length of the JWT that starts at `at`, or 0. Each start reads at most three runs, and a
// run is read from at most three starts, so the scan stays linear.
std::size_t jwt_length(View text, std::size_t at) {
  if (!text.substr(at).starts_with(U"eyJ") || (at > 0 && is_base64url(text[at - 1]))) return 0;
  std::size_t i = at;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < text.size() && is_base64url(text[i]))
      ++i;
    if (i == start || i == text.size() || text[i] != U'.') return 0;
    ++i;
  }
  while (i < text.size() && is_base64url(text[i]))
    ++i;
  return i - at;
}

// A key whose value is a credential: one that ends in a word for a token, a secret, a password
// or an API key ("access_token", "client_secret", a cookie "vemo_token", "X-Api-Key").
bool names_a_credential(View key) {
  Text name;
  for (const char32_t c : key)
    name += c == U'-' ? U'_' : ascii_lower(c);
  constexpr View kEndings[] = {U"token", U"secret", U"password", U"passwd", U"api_key", U"apikey"};
  return std::ranges::any_of(kEndings, [&name](View end) { return name.ends_with(end); });
}

// The key that ends before the separator at `separator`.
View key_before(View text, std::size_t separator) {
  std::size_t start = separator;
  while (start > 0 && (is_ascii_alphanumeric(text[start - 1]) || text[start - 1] == U'_' ||
                       text[start - 1] == U'-')) {
    --start;
  }
  return text.substr(start, separator - start);
}

// An authorization scheme whose next word is the credential, standing as a word of its own.
bool is_scheme_word(View text, std::size_t at, std::size_t end) {
  const View word = text.substr(at, end - at);
  const bool alone = (at == 0 || is_white_space(text[at - 1]) || text[at - 1] == U':') &&
                     (end == text.size() || is_white_space(text[end]));
  return alone && (equals_ignoring_ascii_case(word, U"bearer") ||
                   equals_ignoring_ascii_case(word, U"basic"));
}

// Where a credential's value ends: at white space, at punctuation that separates the fields of
// a query, a cookie, a list or JSON, or at a quotation mark, so a quoted value is left whole.
bool ends_value(char32_t c) {
  return is_white_space(c) || View(U"&;,\"')]}<>\u201C\u2018").find(c) != View::npos;
}

}  // namespace

WithoutCredentials without_credentials(View text) {
  WithoutCredentials out;
  // The value from `from` on (after any white space), replaced; one that has not begun by the
  // end of the text is the next token.
  const auto hide_value = [&](std::size_t from) {
    while (from < text.size() && is_white_space(text[from]))
      out.text += text[from++];
    if (from == text.size()) {
      out.follows = true;
      return from;
    }
    std::size_t end = from;
    while (end < text.size() && !ends_value(text[end]))
      ++end;
    if (end > from) {
      out.text += kSecretMarker;
      out.found = true;
    }
    return end;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t length = jwt_length(text, i); length > 0) {
      out.text += kSecretMarker;
      out.found = true;
      i += length;
      continue;
    }
    if (is_ascii_alpha(text[i]) && (i == 0 || !is_ascii_alpha(text[i - 1]))) {
      std::size_t end = i;
      while (end < text.size() && is_ascii_alpha(text[end]))
        ++end;
      if (is_scheme_word(text, i, end)) {
        out.text += text.substr(i, end - i);
        i = hide_value(end);
        continue;
      }
    }
    out.text += text[i];
    if ((text[i] == U'=' || text[i] == U':') && names_a_credential(key_before(text, i))) {
      i = hide_value(i + 1);
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace vemo::report
