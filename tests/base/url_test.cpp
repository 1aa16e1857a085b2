#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vemo {
namespace {

Url parsed(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url) << input << ": " << url.error();
  return url.value_or(Url{});
}

// The addresses the application itself builds and compares.
TEST(UrlParse, TheApplicationsAddressesTakeTheirNormalForm) {
  struct Case {
    const char* input;
    const char* href;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    bool opaque;
    const char* origin;
  };
  const Case cases[] = {
      {"about:blank", "about:blank", "about", std::nullopt, std::nullopt, "blank", std::nullopt,
       true, "null"},
      {"http://127.0.0.1:8799", "http://127.0.0.1:8799/", "http", "127.0.0.1", 8799, "/",
       std::nullopt, false, "http://127.0.0.1:8799"},
      {"http://127.0.0.1:8799/?t=abc", "http://127.0.0.1:8799/?t=abc", "http", "127.0.0.1", 8799,
       "/", "t=abc", false, "http://127.0.0.1:8799"},
      {"HTTP://LocalHost:8799/Reader", "http://localhost:8799/Reader", "http", "localhost", 8799,
       "/Reader", std::nullopt, false, "http://localhost:8799"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/",
       std::nullopt, false, "http://127.0.0.1"},
      {"HTTPS://Example.COM:443", "https://example.com/", "https", "example.com", std::nullopt, "/",
       std::nullopt, false, "https://example.com"},
      {"data:text/html,x", "data:text/html,x", "data", std::nullopt, std::nullopt, "text/html,x",
       std::nullopt, true, "null"},
      {"file:///tmp/x", "file:///tmp/x", "file", "", std::nullopt, "/tmp/x", std::nullopt, false,
       "null"},
      {"http://[::1]:8799/", "http://[::1]:8799/", "http", "[::1]", 8799, "/", std::nullopt, false,
       "http://[::1]:8799"},
      {"  http://127.0.0.1:8799/a/../b/./c\n", "http://127.0.0.1:8799/b/c", "http", "127.0.0.1",
       8799, "/b/c", std::nullopt, false, "http://127.0.0.1:8799"},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    EXPECT_EQ(url.href(), c.href) << c.input;
    EXPECT_EQ(url.scheme(), c.scheme) << c.input;
    EXPECT_EQ(url.host(), c.host) << c.input;
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.path(), c.path) << c.input;
    EXPECT_EQ(url.query(), c.query) << c.input;
    EXPECT_EQ(url.has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(url.origin(), c.origin) << c.input;
    // The normal form is a fixed point.
    EXPECT_EQ(parsed(url.href()).href(), url.href()) << c.input;
  }
}

TEST(UrlParse, SplitsCredentialsAtTheLastAtSign) {
  const Url url = parsed("https://us er:p@ss@Example.COM:8443/a?x=1&y#frag ment");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.fragment(), "frag%20ment");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.href(), "https://us%20er:p%40ss@example.com:8443/a?x=1&y#frag%20ment");
  EXPECT_EQ(url.origin(), "https://example.com:8443");
}

TEST(UrlParse, ResolvesRelativeReferencesAgainstABase) {
  const Url reader = parsed("http://127.0.0.1:8799/a/b/c?t=abc#top");
  const Url blank = parsed("about:blank");
  const Url file = parsed("file:///C:/dir/file");
  struct Case {
    const char* input;
    const Url* base;
    const char* href;
  };
  const Case cases[] = {
      {"../x?q", &reader, "http://127.0.0.1:8799/a/x?q"},
      {"", &reader, "http://127.0.0.1:8799/a/b/c?t=abc"},
      {"?u=1", &reader, "http://127.0.0.1:8799/a/b/c?u=1"},
      {"#end", &reader, "http://127.0.0.1:8799/a/b/c?t=abc#end"},
      {"/api/direct", &reader, "http://127.0.0.1:8799/api/direct"},
      {"\\api\\direct", &reader, "http://127.0.0.1:8799/api/direct"},
      {"//localhost:8800/x", &reader, "http://localhost:8800/x"},
      {"https:x", &reader, "https://x/"},
      {"http:x", &reader, "http://127.0.0.1:8799/a/b/x"},
      {"#f", &blank, "about:blank#f"},
      {"../../..", &file, "file:///C:/"},
      {"/x", &file, "file:///C:/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.input, c.base).href(), c.href) << c.input;
}

// Domains go through the international mapping with the hyphen and length checks off, and the
// bidi and joiner checks on; what it maps to digits is then read as an IPv4 address.
TEST(UrlParse, DomainsTakeTheirAsciiForm) {
  const std::string long_label(64, 'a');
  // Far longer in ASCII than as written: the mapping's output outgrows a first guess at its size.
  std::string many_labels, many_labels_ascii;
  for (int i = 0; i < 40; ++i) {
    many_labels += "ü.";
    many_labels_ascii += "xn--tda.";
  }
  struct Case {
    std::string host;
    std::string ascii;  // empty: refused with "invalid domain name"
  };
  const Case cases[] = {
      {"bücher.de", "xn--bcher-kva.de"},
      {"☃.com", "xn--n3h.com"},
      {"💩.la", "xn--ls8h.la"},
      {"%E2%98%83.com", "xn--n3h.com"},
      {"faß.de", "xn--fa-hia.de"},
      {"ẞ.de", "xn--zca.de"},
      {"STRAẞE.de", "xn--strae-oqa.de"},
      {"-ü.com", "xn----eha.com"},
      {"ab--ü.com", "xn--ab---3ra.com"},
      {"ＥＸＡＭＰＬＥ。com", "example.com"},
      {"Ⅻ.com", "xii.com"},
      {"１２７.０.０.１", "127.0.0.1"},
      {"ü." + long_label, "xn--tda." + long_label},
      {many_labels + "de", many_labels_ascii + "de"},
      {"xn--", ""},
      {"a.xn--.com", ""},
      {"xn--ab-.com", ""},
      {"a\u200cb.com", ""},
      {"\u0661.com", ""},
      {"\u0301x.com", ""},
      {"%ff.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto url = Url::parse("http://" + c.host + "/");
    if (c.ascii.empty()) {
      ASSERT_FALSE(url) << url->href();
      EXPECT_EQ(url.error(), "invalid domain name");
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->host(), c.ascii);
    }
  }
}

TEST(UrlParse, FailuresCarryTheirTexts) {
  const Url blank = parsed("about:blank");
  struct Case {
    const char* input;
    const Url* base;
    const char* error;
  };
  const Case cases[] = {
      {"/reader", nullptr, "relative URL without a base"},
      {"x", &blank, "relative URL against a base with an opaque path"},
      {"http://127.0.0.1:65536/", nullptr, "invalid port number"},
      {"http://127.0.0.1:87a9/", nullptr, "invalid port number"},
      {"http://127.0.0.256/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://evil.0x/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"http://exa<mple.com/", nullptr, "invalid domain character"},
      {"http://exa%25mple.com/", nullptr, "invalid domain character"},
      {"foo://exa<mple/", nullptr, "invalid host character"},
      {"http://a\xe2\x80\x8d"
       "b.com/",
       nullptr, "invalid domain name"},
      {"http://", nullptr, "empty host"},
      {"http://user@/x", nullptr, "empty host"},
      {"http://:8799/", nullptr, "empty host"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input, c.base);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace vemo
