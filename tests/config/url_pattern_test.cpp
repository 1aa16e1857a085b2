#include "config/url_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::config {
namespace {

UrlPattern compiled(std::string_view text) {
  auto pattern = UrlPattern::compile(text);
  EXPECT_TRUE(pattern) << text << ": " << pattern.error();
  if (!pattern) return *UrlPattern::compile("never:*");
  return std::move(*pattern);
}

struct MatchCase {
  const char* address;
  bool matches;
};

// The two patterns of the grant table: plain http on the loopback names, any port, path,
// query and fragment, and nothing else.
TEST(UrlPatternMatch, LoopbackPatternsAdmitOnlyTheirHostOverHttp) {
  const UrlPattern ip = compiled("http://127.0.0.1:*");
  const MatchCase ip_cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8799/", true},
      {"http://127.0.0.1:8799/?t=abc", true},
      {"http://127.0.0.1:1/a/b/../c?x=1&y#top", true},
      {"http://127.0.0.1:65535/", true},
      {"HTTP://127.0.0.1:80/", true},
      // The host parser writes these as 127.0.0.1, so they are that host.
      {"http://127.1:8799/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://2130706433/", true},
      {"http://127.0.0.1./", true},
      // The pattern names no user or password, so any match.
      {"http://user:pw@127.0.0.1:8799/", true},
      {"https://127.0.0.1:8799/", false},
      {"ws://127.0.0.1:8799/", false},
      {"http://127.0.0.2/", false},
      {"http://localhost:8799/", false},
      {"http://[::1]:8799/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://evil.com/127.0.0.1", false},
      {"http://127.0.0.1:8799@evil.com/", false},
      {"http://127.0.0.1@evil.com/", false},
      {"file:///127.0.0.1/x", false},
      {"http://127.0.0.1:65536/", false},  // does not parse
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : ip_cases)
    EXPECT_EQ(ip.matches(c.address), c.matches) << c.address;

  const UrlPattern name = compiled("http://localhost:*");
  const MatchCase name_cases[] = {
      {"http://localhost:8000/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:8000/Reader?t=1#x", true},
      {"http://loc%61lhost:8000/", true},
      // The host parser keeps the final dot: "localhost." is another name than "localhost".
      {"http://localhost.:8000/", false},
      {"http://localhost./", false},
      {"http://localhost:80@evil.com/", false},
      {"http://localhost@evil.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://evil.localhost/", false},
      {"http://127.0.0.1:8000/", false},
      {"https://localhost:8000/", false},
  };
  for (const auto& c : name_cases)
    EXPECT_EQ(name.matches(c.address), c.matches) << c.address;

  EXPECT_EQ(ip.text(), "http://127.0.0.1:*");
  EXPECT_EQ(name.text(), "http://localhost:*");
}

TEST(UrlPatternMatch, ComponentsFollowThePatternText) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      // A path given as "/" or left empty means any path; a host without a port means the
      // default port.
      {"https://example.com/", "https://example.com/a/b?q#f", true},
      {"https://example.com", "https://example.com/a", true},
      {"https://example.com", "https://example.com:443/", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"https://example.com/books/*", "https://example.com/books/", true},
      {"https://example.com/books/*", "https://example.com/books/x/y?z", true},
      {"https://example.com/books/*", "https://example.com/books", false},
      {"https://example.com/books/*", "https://example.com/books2/x", false},
      {"https://example.com/books/*/end", "https://example.com/books/a/b/end", true},
      {"https://example.com/books/*/end", "https://example.com/books/end", false},
      {"https://example.com/a", "https://example.com/a?x", true},
      {"https://example.com/a", "https://example.com/a/", false},
      {"https://example.com/a", "https://example.com/A", false},
      {"https://example.com/a?x=1", "https://example.com/a?x=1#f", true},
      {"https://example.com/a?x=1", "https://example.com/a?x=2", false},
      {"https://example.com/a?x=1", "https://example.com/a", false},
      {"https://example.com/a#top", "https://example.com/a?q#top", true},
      {"https://example.com/a#top", "https://example.com/a#end", false},
      {"https://*.example.com:*", "https://a.b.example.com:8443/", true},
      {"https://*.example.com:*", "https://example.com/", false},
      {"https://*.example.com:*", "https://evil.com/.example.com", false},
      // Literal text takes the form a URL gives it.
      {"HTTP://LOCALHOST:*", "http://localhost:1/", true},
      {"http://127.1:*", "http://127.0.0.1:1/", true},
      // Pattern syntax reads ":name" as a group, so colons of literal text are escaped.
      {"http://[0\\:0\\:\\:1]:*", "http://[::1]:8799/", true},
      {"http://[\\:\\:1]:*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:8799", "http://127.0.0.1:8799/x", true},
      {"http://127.0.0.1:8799", "http://127.0.0.1:8800/x", false},
      {"http://127.0.0.1:8799", "http://127.0.0.1/x", false},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1:8080/", false},
      {"https://example.com/a b/%7E", "https://example.com/a%20b/%7E", true},
      {"http://user\\:pw@h:*", "http://user:pw@h/", true},
      {"http://user\\:pw@h:*", "http://h/", false},
      // Non-special schemes: an opaque path is matched as it stands.
      {"about\\:blank", "about:blank#frag", true},
      {"about\\:blank", "about:srcdoc", false},
      {"data\\:text/html,*", "data:text/html,<p>x", true},
      {"data\\:text/html,*", "data:text/plain,x", false},
      {"file:///tmp/*", "file:///tmp/x", true},
      {"file:///tmp/*", "file://host/tmp/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.pattern).matches(c.address), c.matches)
        << c.pattern << " against " << c.address;
  }
}

TEST(UrlPatternMatch, TakesParsedUrlsAsWell) {
  const UrlPattern pattern = compiled("http://127.0.0.1:*");
  const auto page = vemo::Url::parse("http://127.0.0.1:8799/?t=abc");
  ASSERT_TRUE(page);
  EXPECT_TRUE(pattern.matches(*page));
  const auto other = vemo::Url::parse("http://127.0.0.1.nip.io:8799/");
  ASSERT_TRUE(other);
  EXPECT_FALSE(pattern.matches(*other));
}

TEST(UrlPatternCompile, RefusesWhatItCannotReadFaithfully) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:*/:id",
       "invalid URL pattern \"http://127.0.0.1:*/:id\": pathname: named groups are not supported"},
      {"http://h/(\\d+)",
       "invalid URL pattern \"http://h/(\\d+)\": pathname: regular expression groups are not "
       "supported"},
      {"http://h/books/*?",
       "invalid URL pattern \"http://h/books/*?\": pathname: modifiers are "
       "not supported"},
      {"http://h/{a}?",
       "invalid URL pattern \"http://h/{a}?\": pathname: modifiers are not "
       "supported"},
      {"http://h:*/a**",
       "invalid URL pattern \"http://h:*/a**\": pathname: modifiers are not "
       "supported"},
      {"http://{:sub.}?h",
       "invalid URL pattern \"http://{:sub.}?h\": hostname: named groups are "
       "not supported"},
      {"/reader/*", "invalid URL pattern \"/reader/*\": no scheme"},
      {"", "invalid URL pattern \"\": no scheme"},
      // ":port" is a group name, not a port.
      {"http://h:port/",
       "invalid URL pattern \"http://h:port/\": hostname: named groups are not "
       "supported"},
      {"about:blank", "invalid URL pattern \"about:blank\": no scheme"},
      {"http://h:8a/", "invalid URL pattern \"http://h:8a/\": port: invalid port number"},
      {"http://h:65536", "invalid URL pattern \"http://h:65536\": port: invalid port number"},
      {"http://exa mple.com:*",
       "invalid URL pattern \"http://exa mple.com:*\": hostname: invalid domain character"},
      {"http://[\\:\\:1/",
       "invalid URL pattern \"http://[\\:\\:1/\": hostname: invalid IPv6 address"},
      {"http://1.2.3.256:*",
       "invalid URL pattern \"http://1.2.3.256:*\": hostname: invalid IPv4 address"},
      {"ht tp://h", "invalid URL pattern \"ht tp://h\": protocol: invalid scheme"},
      {"http://h\\", "invalid URL pattern \"http://h\\\": hostname: a backslash ends the text"},
  };
  for (const auto& c : cases) {
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern) << c.pattern << " compiled";
    EXPECT_EQ(pattern.error(), c.error);
  }
}

}  // namespace
}  // namespace vemo::config
