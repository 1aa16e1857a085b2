/*
 * Decodes UTF-8 one character at a time under strict well-formedness rules, and builds validation,
 * lossy decoding, trimming and splitting on Unicode white space on top of that decoder; it also
 * encodes code points back to UTF-8 and normalises to NFKC through ICU. Every UTF-8 loop steps by
 * the decoder's `length`, which is at least 1 in each case, so the loops advance even over
 * ill-formed bytes.
 */
#include "base/unicode.hpp"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include "base/panic.hpp"

namespace vemo {

// `pos` must lie inside `bytes`: the lead byte is read without a bounds check.
Utf8Char decode_utf8_char(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t extra;
  // lo and hi bound only the first continuation byte; later ones take the usual 0x80 to 0xBF. For
  // lead 0xE0 the second byte must be 0xA0 or more, because 0xE0 0x80..0x9F would spell a code
  // point below U+0800.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // 0xC0 and 0xC1 are left to the else branch, since they could only start overlong two-byte
  // forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes (0x80 to 0xBF) and leads 0xF5 to 0xFF end here: one byte, one
    // replacement.
    return {U'\uFFFD', 1, false};
  }
  // Continuation bytes are taken while they fit; a sequence cut short is one replacement.
  std::size_t k = 1;
  for (; k <= extra; ++k) {
    if (pos + k >= bytes.size()) break;
    const unsigned char next = at(pos + k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) break;
    value = (value << 6) | (next & 0x3F);
  }
  // k counts the lead plus the continuation bytes accepted, so the byte that broke the sequence is
  // left for the next call: E2 82 41 gives U+FFFD of length 2, then 'A'.
  if (k <= extra) return {U'\uFFFD', k, false};
  return {value, extra + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = decode_utf8_char(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = decode_utf8_char(bytes, i);
    out += c.value;
    i += c.length;
  }
  return out;
}

// The branch is chosen by the number of bits needed; U+20AC takes three bytes: 0xE0|2, 0x80|0x02,
// 0x80|0x2C, that is E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // Each code point takes at least one byte, so the input's size is a lower bound for the output.
  out.reserve(text.size());
  for (const char32_t c : text)
    append_utf8(out, c);
  return out;
}

std::string nfkc_normalized(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  if (U_SUCCESS(status)) {
    icu::StringByteSink<std::string> sink(&out);
    nfkc->normalizeUTF8(0, icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())),
                        sink, nullptr, status);
  }
  // Any ICU failure, loading the NFKC data or normalising, ends in a panic, so an unnormalised or
  // partial text is never returned.
  if (U_FAILURE(status))
    panic(std::string("NFKC normalisation unavailable: ") + u_errorName(status));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back()))
    text.remove_suffix(1);
  return text;
}

namespace {
bool is_space_char(const Utf8Char& c) {
  return c.valid && is_white_space(c.value);
}
}  // namespace

std::string_view trim_end_white_space(std::string_view text) {
  // end stays 0 for all-space text, giving an empty view; ill-formed bytes count as non-space, so
  // "a\xFF " keeps "a\xFF".
  std::size_t end = 0;  // just past the last character that is not space
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8_char(text, i);
    i += c.length;
    if (!is_space_char(c)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = decode_utf8_char(text, begin);
    if (!is_space_char(c)) break;
    begin += c.length;
  }
  // The end is found by a forward scan of the rest, so every cut falls on a boundary the decoder
  // found.
  return trim_end_white_space(text.substr(begin));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8_char(text, i);
    if (is_space_char(c)) {
      // The word ends at the offset of its first space character; runs of space add no empty
      // words, so "ab  c" gives "ab" and "c".
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += c.length;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace vemo
