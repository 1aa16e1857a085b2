#pragma once
// Credentials in a piece of a report message: the word after the authorization schemes Bearer
// and Basic, the value of a key that names a token, a secret, a password or an API key (also a
// cookie's, such as "vemo_token="), and JWTs wherever they stand. A value that opens with a
// quotation mark is left to the scrubber's quote rule.

#include <string>
#include <string_view>

namespace vemo::report {

// What stands for a removed credential.
inline constexpr std::u32string_view kSecretMarker = U"<secret>";

struct WithoutCredentials {
  std::u32string text;   // the text with each credential replaced by kSecretMarker
  bool found = false;    // a credential was replaced
  bool follows = false;  // the text ends where a credential begins ("password:", "Bearer")
};

// Linear in the length of the text.
WithoutCredentials without_credentials(std::u32string_view text);

}  // namespace vemo::report
