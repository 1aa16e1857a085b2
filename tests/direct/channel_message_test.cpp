#include "direct/channel_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::direct {
namespace {

struct Case {
  std::string payload;
  ChannelMessage message;
};

// The kind and every field, so a comparison of these texts compares the messages.
std::string shown(const ChannelMessage& m) {
  if (const auto* h = std::get_if<HelloMessage>(&m)) return "hello token=" + h->token;
  if (const auto* r = std::get_if<ReadRequest>(&m)) {
    return "request id=" + std::to_string(r->id) + " path=" + r->path;
  }
  return "ignored";
}

TEST(ChannelMessageTest, ReadsHellosAndRequestsAndIgnoresTheRest) {
  const Case cases[] = {
      // Hellos: only the literal true counts, and a hello wins over a request in the same object.
      {R"({"hello":true,"token":"abc"})", HelloMessage{"abc"}},
      {R"({"hello":true})", HelloMessage{""}},
      {R"({"hello":true,"token":7})", HelloMessage{""}},
      {R"({"hello":true,"token":""})", HelloMessage{""}},
      {R"({"hello":true,"id":3,"path":"/api/books","token":"t"})", HelloMessage{"t"}},
      {R"({"hello":"true","token":"t"})", IgnoredMessage{}},
      {R"({"hello":1,"token":"t"})", IgnoredMessage{}},
      // Requests: a hello that is not true leaves a request a request.
      {R"({"hello":false,"id":3,"path":"/api/books"})", ReadRequest{3, "/api/books"}},
      {R"({"id":0,"path":""})", ReadRequest{0, ""}},
      {R"({"id":18446744073709551615,"path":"/x","other":[1]})",
       ReadRequest{18446744073709551615u, "/x"}},
      // Ids that are no unsigned 64-bit integer, and paths that are no string.
      {R"({"id":18446744073709551616,"path":"/x"})", IgnoredMessage{}},
      {R"({"id":-3,"path":"/x"})", IgnoredMessage{}},
      {R"({"id":-0,"path":"/x"})", IgnoredMessage{}},
      {R"({"id":3.0,"path":"/x"})", IgnoredMessage{}},
      {R"({"id":3e0,"path":"/x"})", IgnoredMessage{}},
      {R"({"id":"3","path":"/x"})", IgnoredMessage{}},
      {R"({"id":3})", IgnoredMessage{}},
      {R"({"id":3,"path":null})", IgnoredMessage{}},
      {R"({"path":"/x"})", IgnoredMessage{}},
      // Not an object, not JSON, not UTF-8.
      {"{}", IgnoredMessage{}},
      {R"("hello")", IgnoredMessage{}},
      {"3", IgnoredMessage{}},
      {R"([{"id":3,"path":"/x"}])", IgnoredMessage{}},
      {R"({"id":3,"path":"/x"} trailing)", IgnoredMessage{}},
      {"", IgnoredMessage{}},
      {"{\"id\":3,\"path\":\"/\xFF\"}", IgnoredMessage{}},
      {"{\"id\":3,\"path\":\"/x\"}\xC3", IgnoredMessage{}},
      // The whole payload is one value: a NUL does not end it early.
      {std::string(R"({"id":1,"path":"/api/books"})") + '\0' + "junk", IgnoredMessage{}},
      {std::string(R"({"id":1,"path":"/api/books"})") + '\0', IgnoredMessage{}},
      // Nested past what any message needs: never built, so never copied.
      {R"({"hello":true,"token":"t","x":)" + std::string(50'000, '[') + std::string(50'000, ']') +
           "}",
       IgnoredMessage{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const ChannelMessage read = read_channel_message(c.payload);
    EXPECT_EQ(shown(read), shown(c.message));
  }
}

TEST(ChannelMessageTest, ShowsBothAccountIdsInTheRefusalLine) {
  EXPECT_EQ(hello_refused_line(std::nullopt, "mac-sub"),
            R"(hello: refused (browser None, this Mac Some("mac-sub")))");
  EXPECT_EQ(hello_refused_line("b", std::nullopt),
            R"(hello: refused (browser Some("b"), this Mac None))");
  EXPECT_EQ(hello_refused_line("", std::nullopt),
            R"(hello: refused (browser Some(""), this Mac None))");
  // Quotation marks, backslashes and control characters are escaped; other text stays.
  EXPECT_EQ(hello_refused_line(std::string("a\"b\\c\nd\te\rf\x1b"
                                           "g\x7f",
                                           14) +
                                   '\0' + "\xC3\xA9",
                               "x"),
            "hello: refused (browser Some(\"a\\\"b\\\\c\\nd\\te\\rf\\u{1b}g\\u{7f}\\0\xC3\xA9\"), "
            "this Mac Some(\"x\"))");
}

}  // namespace
}  // namespace vemo::direct
