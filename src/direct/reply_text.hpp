#pragma once
// A reply's text T, {"body":<body text as a JSON string>,"status":<status>}, made from the body's
// bytes as they come and cut into the pieces that travel on the channel, so that an answer of any
// size is never held as text, and a piece goes out as soon as it is complete.
//
// Two forms of body text: an answer's text (UTF-8, each ill-formed sequence reading as U+FFFD),
// and bytes shown as {"body_b64":<standard padded Base64>,"content_type":<content type>}. Escaping
// is the wire's: only '"', '\' and U+0000..U+001F (\b \t \n \f \r, else \u00xx in lower-case hex);
// everything else stays as its UTF-8 bytes. A T made before and kept comes back as it was made,
// to be cut into its pieces only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::direct {

// The most bytes of T in one piece.
inline constexpr std::size_t kReplyPieceBytes = 32000;

// How the body's bytes become its text.
struct BodyForm {
  enum class Kind { kText, kBase64, kMadeReply };
  Kind kind = Kind::kText;
  std::string content_type;  // of the Base64 form; a kept content type is tab and 32..126 only

  static BodyForm text() { return {}; }
  static BodyForm bytes(std::string_view content_type) {
    return {Kind::kBase64, std::string(content_type)};
  }
  // The bytes are T itself, as a ReplyText made it before.
  static BodyForm made_reply() { return {Kind::kMadeReply, {}}; }
};

class ReplyText {
 public:
  ReplyText(const BodyForm& form, std::uint16_t status);

  // Takes the next bytes of the body. A character or Base64 group they end inside of is kept
  // for the next call.
  void write(std::string_view bytes);
  // After the body's last bytes.
  void finish();

  // Bytes of T made so far.
  std::uint64_t size() const { return made_; }
  // Bytes of the body text made so far, unescaped.
  std::uint64_t body_size() const { return body_made_; }
  // Whether next_piece() has one.
  bool has_piece() const;
  // The next piece: at most kReplyPieceBytes of T, ending on a character boundary, valid UTF-8
  // on its own. Nothing until T holds the byte after it, or has ended.
  std::optional<std::string> next_piece();
  // What T holds that is not taken yet; the whole of a short T once it has ended.
  std::string take_rest();

 private:
  void put(std::string_view text, std::uint64_t body_bytes);
  void write_text(std::string_view bytes);
  void write_base64(std::string_view bytes);

  BodyForm form_;
  std::string body_tail_;  // the body text after the body's bytes, unescaped
  std::uint16_t status_;
  std::string kept_;       // the start of a character or Base64 group, until its rest comes
  std::string made_text_;  // of T, not taken yet, from taken_ on
  std::size_t taken_ = 0;
  std::uint64_t made_ = 0;
  std::uint64_t body_made_ = 0;
  bool finished_ = false;
};

// The sizes of the body text and of T for `length` bytes in the Base64 form: all ASCII, so known
// before any of the bytes come.
struct TextSizes {
  std::uint64_t body = 0;
  std::uint64_t reply = 0;
};
TextSizes base64_text_sizes(std::string_view content_type, std::uint64_t length,
                            std::uint16_t status);

// Appends the text as a JSON string's content: escaped, each ill-formed sequence as U+FFFD.
void append_escaped_json_text(std::string& out, std::string_view text);

}  // namespace vemo::direct
