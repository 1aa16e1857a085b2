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
  // Bytes of the body text escaped, without the quotation marks around it.
  std::size_t escaped_size() const { return escaped_size_; }
  // Whether the body text is all ASCII.
  bool is_ascii() const { return ascii_; }
  // The whole body text at once; for small bodies.
  std::string str() const;

  // The escaped body text from its start, a slice at a time. The body must outlive it.
  class EscapedReader {
   public:
    explicit EscapedReader(const ReplyBody& body) : body_(&body) {}
    // Appends the next slice: at least `want` bytes unless the text ends first (a few more, as
    // characters and escapes stay whole). False when nothing was left to append.
    bool read(std::string& out, std::size_t want);

   private:
    const ReplyBody* body_;
    int stage_ = 0;  // the head, the bytes, the tail, done
    std::size_t pos_ = 0;
  };

 private:
  bool base64_ = false;
  std::string bytes_;
  // The base64 form's text after the Base64, and both ends of it escaped; empty for text.
  std::string tail_;
  std::string escaped_head_;
  std::string escaped_tail_;
  std::size_t size_ = 0;
  std::size_t escaped_size_ = 0;
  bool ascii_ = true;
};

// The text as a JSON string's content: escaped, each ill-formed sequence as U+FFFD.
std::string escaped_json_text(std::string_view text);
void append_escaped_json_text(std::string& out, std::string_view text);

}  // namespace vemo::direct
