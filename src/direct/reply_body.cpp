#include "direct/reply_body.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/unicode.hpp"

namespace vemo::direct {
namespace {

constexpr std::string_view kBase64Head = R"({"body_b64":")";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::size_t base64_size(std::size_t bytes) {
  return 4 * ((bytes + 2) / 3);
}

// Writes the character at `pos` escaped (U+FFFD for an ill-formed sequence) through `emit` and
// gives the position after it. One walk for both counting and writing keeps the two in step.
template <class Emit>
std::size_t escape_char(std::string_view bytes, std::size_t pos, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(bytes[pos]);
  if (byte >= 0x80) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    emit(c.valid ? bytes.substr(pos, c.length) : kReplacement);
    return pos + c.length;
  }
  switch (byte) {
    case '"':
      emit("\\\"");
      break;
    case '\\':
      emit("\\\\");
      break;
    case '\b':
      emit("\\b");
      break;
    case '\t':
      emit("\\t");
      break;
    case '\n':
      emit("\\n");
      break;
    case '\f':
      emit("\\f");
      break;
    case '\r':
      emit("\\r");
      break;
    default:
      if (byte < 0x20) {
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
        emit(std::string_view(escape, sizeof escape));
      } else {
        emit(bytes.substr(pos, 1));
      }
  }
  return pos + 1;
}

// Bytes that stand for themselves in a JSON string.
bool is_plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Appends the text from `pos` escaped until `out` holds `until` bytes or more (characters and
// escapes stay whole) or the text ends; gives the position reached. Runs of plain bytes go in
// one piece.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t pos,
                           std::size_t until) {
  while (pos < text.size() && out.size() < until) {
    const std::size_t limit = std::min(text.size(), pos + (until - out.size()));
    std::size_t run = pos;
    while (run < limit && is_plain(text[run]))
      ++run;
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
    } else {
      pos = escape_char(text, pos, [&](std::string_view piece) { out += piece; });
    }
  }
  return pos;
}

// Appends Base64 of the bytes; EVP_EncodeBlock takes an int length, so long runs go in slices
// of whole 3-byte groups.
void append_base64(std::string& out, std::string_view bytes) {
  constexpr std::size_t kSlice = 3 * (1u << 20);
  for (std::size_t start = 0; start < bytes.size(); start += kSlice) {
    const std::size_t length = std::min(kSlice, bytes.size() - start);
    const std::size_t at = out.size();
    out.resize(at + base64_size(length));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                    reinterpret_cast<const unsigned char*>(bytes.data() + start),
                    static_cast<int>(length));
  }
}

std::string escaped_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, 0, SIZE_MAX);
  return out;
}

}  // namespace

void append_escaped_json_text(std::string& out, std::string_view text) {
  append_escaped(out, text, 0, SIZE_MAX);
}

ReplyBody ReplyBody::text(std::string bytes) {
  ReplyBody body;
  body.bytes_ = std::move(bytes);
  const std::string_view view = body.bytes_;
  for (std::size_t pos = 0; pos < view.size();) {
    if (is_plain(view[pos])) {
      ++body.size_;
      ++body.escaped_bytes_size_;
      ++pos;
      continue;
    }
    // Non-ASCII characters (and U+FFFD in place of ill-formed ones) are written as they are.
    const bool ascii = static_cast<unsigned char>(view[pos]) < 0x80;
    if (!ascii) body.ascii_ = false;
    pos = escape_char(view, pos, [&](std::string_view piece) {
      body.escaped_bytes_size_ += piece.size();
      body.size_ += ascii ? 1 : piece.size();
    });
  }
  return body;
}

ReplyBody ReplyBody::base64(std::string bytes, std::string_view content_type) {
  ReplyBody body;
  body.base64_ = true;
  body.tail_ = R"(","content_type":")" + escaped_json_text(content_type) + "\"}";
  body.escaped_head_ = escaped_json_text(kBase64Head);
  body.escaped_tail_ = escaped_json_text(body.tail_);
  const std::size_t encoded = base64_size(bytes.size());
  body.size_ = kBase64Head.size() + encoded + body.tail_.size();
  body.escaped_bytes_size_ = encoded;
  body.ascii_ = std::ranges::all_of(body.tail_, [](char c) { return (c & 0x80) == 0; });
  body.bytes_ = std::move(bytes);
  return body;
}

std::string ReplyBody::str() const {
  if (base64_) {
    std::string out(kBase64Head);
    append_base64(out, bytes_);
    return out + tail_;
  }
  std::string out;
  out.reserve(size_);
  for (std::size_t pos = 0; pos < bytes_.size();) {
    const Utf8Char c = decode_utf8_char(bytes_, pos);
    out += c.valid ? std::string_view(bytes_).substr(pos, c.length) : kReplacement;
    pos += c.length;
  }
  return out;
}

std::size_t ReplyBody::append_escaped_bytes(std::string& out, std::size_t pos,
                                            std::size_t want) const {
  const std::string_view bytes = bytes_;
  want = std::max<std::size_t>(want, 1);
  if (!base64_) return append_escaped(out, bytes, pos, out.size() + want);
  // Whole 3-byte groups give 4 characters each; only the last slice may be padded.
  const std::size_t length = std::min(3 * ((want + 3) / 4), bytes.size() - pos);
  append_base64(out, bytes.substr(pos, length));
  return pos + length;
}

}  // namespace vemo::direct
