#pragma once
// Percent-encoding as URLs use it, and the code-point view of text that the URL code works on.

#include <string>
#include <string_view>

namespace vemo {

// The sets of code points that a URL writes percent-encoded, each a superset of the one before
// (query and fragment branch off the C0-control set separately).
enum class PercentEncodeSet {
  kC0Control,     // C0 controls and everything above U+007E
  kFragment,      // + space " < > `
  kQuery,         // C0 control + space " # < >
  kSpecialQuery,  // query + '
  kPath,          // query + ? ^ ` { }
  kUserinfo,      // path + / : ; = @ [ \ ] |
  kComponent,     // userinfo + $ % & + ,
};

bool in_percent_encode_set(char32_t c, PercentEncodeSet set);

// Appends "%XX": the byte as two upper-case hex digits after a percent sign.
void append_percent_escape(std::string& out, unsigned char byte);

// Appends the code point as UTF-8, each byte written "%XX" (upper-case hex) when the code point
// is in the set.
void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set);

// UTF-8 text percent-encoded code point by code point.
std::string percent_encode(std::string_view utf8, PercentEncodeSet set);

// Bytes with every "%XX" (two hex digits) replaced by that byte; a "%" without two hex digits
// stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace vemo
