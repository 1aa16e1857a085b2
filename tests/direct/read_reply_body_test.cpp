/*
 * Tests how a reply's body reaches the browser and which Content-Type headers are kept. JSON
 * answers pass through as text, with each ill-formed UTF-8 sequence replaced by U+FFFD, while
 * every other content type is base64-encoded beside that type. Each body goes through a ReplyText
 * with status 200, which is written, finished and then parsed back.
 */
#include "direct/read_reply_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vemo::direct {
namespace {

// The body text a reply carries for an answer of this content type, as the browser reads it.
std::string body_text(const std::string& content_type, const std::string& bytes) {
  // The form of the answer is picked from the content type alone; the status stays 200 in every
  // case.
  ReplyText text(answer_form(content_type), 200);
  text.write(bytes);
  text.finish();
  // The body is read only after finish(). For JSON, "body" holds the answer's text; otherwise it
  // holds a further JSON object as a string.
  return nlohmann::json::parse(text.take_rest())["body"].get<std::string>();
}

TEST(ReadReplyBodyTest, KeepsOnlyAPlainContentType) {
  struct Case {
    std::optional<std::string> header;
    std::string kept;
  } cases[] = {
      {std::nullopt, ""},
      {"image/png", "image/png"},
      {"text/html;\tcharset=utf-8", "text/html;\tcharset=utf-8"},
      {"text/plain; name=\"~ \"", "text/plain; name=\"~ \""},
      {"text/plain\x7f", ""},
      {"text/\xC3\xA9", ""},
      {"text/plain\r", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    // Tabs and quoted spaces inside parameters survive, but a DEL, a non-ASCII byte or a CR
    // empties the whole value.
    EXPECT_EQ(kept_content_type(c.header), c.kept);
  }
}

TEST(ReadReplyBodyTest, PassesJsonAnswersOnAsText) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"application/json", R"({"books":[]})", R"({"books":[]})"},
      {"application/json; charset=utf-8", "{\"t\":\"\xC3\xA9\"}", "{\"t\":\"\xC3\xA9\"}"},
      // Each ill-formed sequence becomes U+FFFD; the rest stays as it was.
      {"application/json",
       "[\"a\xFF"
       "b\xC3\"]",
       "[\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"]"},
      {"application/json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    EXPECT_EQ(body_text(c.content_type, c.body), c.text);
  }
}

TEST(ReadReplyBodyTest, WrapsEverythingElseInBase64) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"image/png", "\x89PN", R"({"body_b64":"iVBO","content_type":"image/png"})"},
      {"image/png", "", R"({"body_b64":"","content_type":"image/png"})"},
      {"", std::string("\xFB\xFF\x00\x01", 4), R"({"body_b64":"+/8AAQ==","content_type":""})"},
      // Only the exact lower-case bytes mark JSON; anything shorter or spelt otherwise is bytes.
      {"Application/JSON", "{}", R"({"body_b64":"e30=","content_type":"Application/JSON"})"},
      {"application/jso", "{}", R"({"body_b64":"e30=","content_type":"application/jso"})"},
      {"text/plain;\tx=1", "ab", R"({"body_b64":"YWI=","content_type":"text/plain;\tx=1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(body_text(c.content_type, c.body), c.text);
  }
}

TEST(ReadReplyBodyTest, Base64OfALargeBodyReadsBackByteExact) {
  // This is two bytes past a multiple of three (3 * 1048576 + 2), so the last group ends in one
  // "=".
  std::string bytes(3 * 1024 * 1024 + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131) >> 3);
  const auto text = nlohmann::json::parse(body_text("application/octet-stream", bytes));
  const std::string b64 = text["body_b64"].get<std::string>();
  // Here 3145730 bytes give 4 * 1048577 = 4194308 characters, all on one line.
  EXPECT_EQ(b64.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  // Decode independently of the encoder under test.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Anything else counts as '/'; padding never reaches this lambda because the group decoding
    // below tests for '=' first.
    return c == '+' ? 62 : 63;
  };
  std::string decoded;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    // Each group packs 24 bits. For example, "e30=" gives 30, 55 and 52, which are the bits of
    // 0x7B 0x7D, that is "{}".
    const int n = (value(b64[i]) << 18) | (value(b64[i + 1]) << 12) |
                  (b64[i + 2] == '=' ? 0 : value(b64[i + 2]) << 6) |
                  (b64[i + 3] == '=' ? 0 : value(b64[i + 3]));
    decoded += static_cast<char>(n >> 16);
    // A '=' in third place means the group carried one byte, and in fourth place two bytes.
    if (b64[i + 2] != '=') decoded += static_cast<char>(n >> 8);
    if (b64[i + 3] != '=') decoded += static_cast<char>(n);
  }
  EXPECT_EQ(decoded, bytes);
}

}  // namespace
}  // namespace vemo::direct
