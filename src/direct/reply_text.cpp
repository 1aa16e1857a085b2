#include "direct/reply_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"

namespace vemo::direct {
namespace {

constexpr std::string_view kReplyHead = R"({"body":")";
constexpr std::string_view kBase64Head = R"({"body_b64":")";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint64_t base64_size(std::uint64_t bytes) {
  return 4 * ((bytes + 2) / 3);
}

// Bytes that stand for themselves in a JSON string.
bool is_plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends the character at `pos` escaped (U+FFFD for an ill-formed sequence) and gives the
// position after it.
std::size_t append_escaped_char(std::string& out, std::string_view bytes, std::size_t pos) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(bytes[pos]);
  if (byte >= 0x80) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    out += c.valid ? bytes.substr(pos, c.length) : kReplacement;
    return pos + c.length;
  }
  switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (byte < 0x20) {
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
        out.append(escape, sizeof escape);
      } else {
        out += static_cast<char>(byte);
      }
  }
  return pos + 1;
}

// Whether the bytes from `pos` on are the start of a character that more bytes could complete.
bool is_cut_character(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  const Utf8Char c = decode_utf8_char(bytes, pos);
  return !c.valid && pos + c.length == bytes.size();
}

// How far escaping went: where it stopped in the bytes, and the bytes of text they made before
// escaping (U+FFFD in place of each ill-formed sequence).
struct Escaped {
  std::size_t used = 0;
  std::uint64_t text_bytes = 0;
};

// Appends the escaped text of `bytes`, runs of plain bytes in one piece; with `cut_allowed`,
// stops before a character the bytes end inside of.
Escaped append_escaped(std::string& out, std::string_view bytes, bool cut_allowed) {
  Escaped done;
  std::size_t& pos = done.used;
  while (pos < bytes.size()) {
    std::size_t run = pos;
    while (run < bytes.size() && is_plain(bytes[run]))
      ++run;
    out.append(bytes.substr(pos, run - pos));
    done.text_bytes += run - pos;
    pos = run;
    if (pos == bytes.size()) break;
    if (cut_allowed && is_cut_character(bytes, pos)) break;
    const bool ascii = static_cast<unsigned char>(bytes[pos]) < 0x80;
    const std::size_t before = out.size();
    pos = append_escaped_char(out, bytes, pos);
    done.text_bytes += ascii ? 1 : out.size() - before;
  }
  return done;
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: long runs go in slices of whole 3-byte groups.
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

// T up to the first byte of the body's bytes.
std::string reply_head(const BodyForm& form) {
  switch (form.kind) {
    case BodyForm::Kind::kText:
      return std::string(kReplyHead);
    case BodyForm::Kind::kBase64:
      return std::string(kReplyHead) + escaped(kBase64Head);
    case BodyForm::Kind::kMadeReply:
      break;
  }
  return {};
}

// The body text after the body's bytes.
std::string body_tail(const BodyForm& form) {
  if (form.kind != BodyForm::Kind::kBase64) return {};
  return R"(","content_type":")" + escaped(form.content_type) + "\"}";
}

}  // namespace

void append_escaped_json_text(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

TextSizes base64_text_sizes(std::string_view content_type, std::uint64_t length,
                            std::uint16_t status) {
  ReplyText empty(BodyForm::bytes(content_type), status);
  empty.finish();
  const std::uint64_t encoded = base64_size(length);
  return {empty.body_size() + encoded, empty.size() + encoded};
}

ReplyText::ReplyText(const BodyForm& form, std::uint16_t status)
    : form_(form), body_tail_(body_tail(form)), status_(status) {
  put(reply_head(form), form.kind == BodyForm::Kind::kBase64 ? kBase64Head.size() : 0);
}

void ReplyText::put(std::string_view text, std::uint64_t body_bytes) {
  made_text_.append(text);
  made_ += text.size();
  body_made_ += body_bytes;
}

void ReplyText::write(std::string_view bytes) {
  switch (form_.kind) {
    case BodyForm::Kind::kText:
      write_text(bytes);
      break;
    case BodyForm::Kind::kBase64:
      write_base64(bytes);
      break;
    case BodyForm::Kind::kMadeReply:
      // Cut only: the body size it was made with is the maker's to tell.
      put(bytes, 0);
      break;
  }
}

void ReplyText::write_text(std::string_view bytes) {
  std::string joined;
  if (!kept_.empty()) {
    joined = std::exchange(kept_, {}) + std::string(bytes);
    bytes = joined;
  }
  const std::size_t before = made_text_.size();
  const Escaped done = append_escaped(made_text_, bytes, true);
  made_ += made_text_.size() - before;
  body_made_ += done.text_bytes;
  kept_.assign(bytes.substr(done.used));
}

void ReplyText::write_base64(std::string_view bytes) {
  std::string out;
  if (!kept_.empty()) {
    const std::size_t fill = std::min(3 - kept_.size(), bytes.size());
    kept_.append(bytes.substr(0, fill));
    bytes.remove_prefix(fill);
    if (kept_.size() < 3) return;
    append_base64(out, std::exchange(kept_, {}));
  }
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  append_base64(out, bytes.substr(0, whole));
  kept_.assign(bytes.substr(whole));
  put(out, out.size());
}

void ReplyText::finish() {
  if (finished_) return;
  finished_ = true;
  if (form_.kind == BodyForm::Kind::kMadeReply) return;
  std::string out;
  std::uint64_t body_bytes = 0;
  if (form_.kind == BodyForm::Kind::kBase64) {
    append_base64(out, kept_);
    body_bytes = out.size();
  } else {
    body_bytes = append_escaped(out, kept_, false).text_bytes;
  }
  kept_.clear();
  out += escaped(body_tail_) + "\",\"status\":" + std::to_string(status_) + "}";
  put(out, body_bytes + body_tail_.size());
}

bool ReplyText::has_piece() const {
  const std::size_t available = made_text_.size() - taken_;
  return available > 0 && (finished_ || available > kReplyPieceBytes);
}

std::optional<std::string> ReplyText::next_piece() {
  if (!has_piece()) return std::nullopt;
  const std::size_t available = made_text_.size() - taken_;
  std::size_t end = std::min(kReplyPieceBytes, available);
  while (end < available && is_continuation_byte(made_text_[taken_ + end]))
    --end;
  std::string piece = made_text_.substr(taken_, end);
  taken_ += end;
  // What was taken goes once it is most of what is held.
  if (taken_ > made_text_.size() / 2) {
    made_text_.erase(0, taken_);
    taken_ = 0;
  }
  return piece;
}

std::string ReplyText::take_rest() {
  std::string rest = made_text_.substr(taken_);
  made_text_.clear();
  taken_ = 0;
  return rest;
}

}  // namespace vemo::direct
