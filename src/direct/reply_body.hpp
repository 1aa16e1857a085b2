#pragma once
// A reply's body text, kept as the bytes it is made from: a large answer is held once, and its
// text, escaped as the JSON string that carries it in the reply, is made a slice at a time while
// the reply is sent.
//
// Two forms: text (UTF-8, each ill-formed sequence reading as U+FFFD), and bytes shown as
// {"body_b64":<standard padded Base64>,"content_type":<content type>}. Escaping is the wire's:
// only '"', '\' and U+0000..U+001F (\b \t \n \f \r, else \u00xx in lower-case hex).

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::direct {

class ReplyBody {
 public:
  ReplyBody() = default;  // the empty text
  static ReplyBody text(std::string bytes);
  static ReplyBody base64(std::string bytes, std::string_view content_type);

  // Bytes of the body text.
  std::size_t size() const { return size_; }
  // Whether the body text is all ASCII.
  bool is_ascii() const { return ascii_; }
  // The whole body text at once; for small bodies.
  std::string str() const;

  // The body text escaped, without the quotation marks around it, is escaped_head(), then the
  // escaped bytes, made a slice at a time, then escaped_tail().
  const std::string& escaped_head() const { return escaped_head_; }
  const std::string& escaped_tail() const { return escaped_tail_; }
  std::size_t escaped_bytes_size() const { return escaped_bytes_size_; }
  bool bytes_end_at(std::size_t pos) const { return pos >= bytes_.size(); }
  // Appends the escaped bytes from `pos` on, at least `want` of them (at least one) unless they
  // end first, a few more as characters, escapes and Base64 groups stay whole; gives the
  // position after them.
  std::size_t append_escaped_bytes(std::string& out, std::size_t pos, std::size_t want) const;

 private:
  bool base64_ = false;
  std::string bytes_;
  // The base64 form's text around the Base64, escaped; empty for text.
  std::string escaped_head_;
  std::string escaped_tail_;
  std::string tail_;  // the same text after the Base64, unescaped
  std::size_t size_ = 0;
  std::size_t escaped_bytes_size_ = 0;
  bool ascii_ = true;
};

// Appends the text as a JSON string's content: escaped, each ill-formed sequence as U+FFFD.
void append_escaped_json_text(std::string& out, std::string_view text);

}  // namespace vemo::direct
