#include "direct/read_route.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::direct {
namespace {

constexpr std::string_view kReader = "http://127.0.0.1:8123";

struct Served {
  std::string path;
  std::string url;  // what is fetched
};

// Each row a path a remote reader may read, and the address that reaches the reading server.
TEST(ReadRouteTest, ServesTheReadingRoutesOnTheReadingServerItself) {
  const Served cases[] = {
      // Every route, bare and with something beneath it.
      {"/api/scan", "http://127.0.0.1:8123/api/scan"},
      {"/api/scan/a/pages", "http://127.0.0.1:8123/api/scan/a/pages"},
      {"/api/books", "http://127.0.0.1:8123/api/books"},
      {"/api/book/12?x=1", "http://127.0.0.1:8123/api/book/12?x=1"},
      {"/api/sections/3/4", "http://127.0.0.1:8123/api/sections/3/4"},
      {"/api/headings/3", "http://127.0.0.1:8123/api/headings/3"},
      {"/api/locate/3", "http://127.0.0.1:8123/api/locate/3"},
      {"/api/search?q=a b&book=2", "http://127.0.0.1:8123/api/search?q=a%20b&book=2"},
      {"/api/citation/3", "http://127.0.0.1:8123/api/citation/3"},
      {"/api/positions", "http://127.0.0.1:8123/api/positions"},
      {"/api/bookmarks/3", "http://127.0.0.1:8123/api/bookmarks/3"},
      {"/api/notes", "http://127.0.0.1:8123/api/notes"},
      {"/api/highlights/3", "http://127.0.0.1:8123/api/highlights/3"},
      {"/api/collections/9", "http://127.0.0.1:8123/api/collections/9"},
      // The scan suffix test reads the end of the resolved path only, never the query.
      {"/api/scan/a/layouts/", "http://127.0.0.1:8123/api/scan/a/layouts/"},
      {"/api/scan/a/layoutsx", "http://127.0.0.1:8123/api/scan/a/layoutsx"},
      {"/api/scan/a?next=/cues", "http://127.0.0.1:8123/api/scan/a?next=/cues"},
      // Dot segments that stay inside a route.
      {"/api/books/./../books", "http://127.0.0.1:8123/api/books"},
      {"/api/books/%2e", "http://127.0.0.1:8123/api/books/"},
      // "//host:port" naming the reading server itself, in any form the parser reads as it.
      {"//127.0.0.1:8123/api/books", "http://127.0.0.1:8123/api/books"},
      {"//127.0.0.1:08123/api/books", "http://127.0.0.1:8123/api/books"},
      {"//0x7f.0.0.1:8123/api/books", "http://127.0.0.1:8123/api/books"},
      {"/\\127.0.0.1:8123/api/books", "http://127.0.0.1:8123/api/books"},
      // A user name and password are dropped, so they never reach the server; so is a fragment.
      {"//evil.example@127.0.0.1:8123/api/books", "http://127.0.0.1:8123/api/books"},
      {"/api/books#/../../direct", "http://127.0.0.1:8123/api/books"},
      // Tabs are no part of an address, and non-ASCII text is sent percent-encoded.
      {"/api/book\ts", "http://127.0.0.1:8123/api/books"},
      {"/api/books\\x", "http://127.0.0.1:8123/api/books/x"},
      {"/api/book/\xC3\xA9", "http://127.0.0.1:8123/api/book/%C3%A9"},
      // Percent-encoding that a server decoding once or more still routes to a reading route,
      // and that decodes to no refused suffix. Only the path is decoded, never the query.
      {"/api/scan/a/%6Cayout", "http://127.0.0.1:8123/api/scan/a/%6Cayout"},
      {"/api/scan/a/%25cues", "http://127.0.0.1:8123/api/scan/a/%25cues"},
      // Names as books have them: encoded text, a "%" of their own, an apostrophe, dots inside
      // a name, compatibility characters that normalise to letters; also encoded twice, where
      // decoding again still reads a name.
      {"/api/books/caf%C3%A9", "http://127.0.0.1:8123/api/books/caf%C3%A9"},
      {"/api/books/a%20b", "http://127.0.0.1:8123/api/books/a%20b"},
      {"/api/books/100%25", "http://127.0.0.1:8123/api/books/100%25"},
      {"/api/books/100%25up", "http://127.0.0.1:8123/api/books/100%25up"},
      {"/api/books/O'Reilly", "http://127.0.0.1:8123/api/books/O'Reilly"},
      {"/api/books/a..b", "http://127.0.0.1:8123/api/books/a..b"},
      {"/api/books/%EF%AC%81le", "http://127.0.0.1:8123/api/books/%EF%AC%81le"},
      {"/api/books/caf%25C3%25A9", "http://127.0.0.1:8123/api/books/caf%25C3%25A9"},
      {"/api/search?q=%2Flayouts", "http://127.0.0.1:8123/api/search?q=%2Flayouts"},
      {"/api/search?q=..%2F..%2Fdirect%00",
       "http://127.0.0.1:8123/api/search?q=..%2F..%2Fdirect%00"},
      // The longest path that is still read.
      {"/api/books/" + std::string(kMaxReadPathBytes - 11, 'a'),
       "http://127.0.0.1:8123/api/books/" + std::string(kMaxReadPathBytes - 11, 'a')},
  };
  for (const Served& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(reading_route_url(kReader, c.path), c.url);
  }
  EXPECT_EQ(reading_route_url("http://127.0.0.1:8123/", "/api/books"),
            "http://127.0.0.1:8123/api/books");
}

TEST(ReadRouteTest, RefusesEverythingElse) {
  const std::string refused[] = {
      // Not a route, or a route's name continued without "/".
      "/api/bookshelf",
      "/api",
      "/api/",
      "/APi/books",
      "/",
      "/api/direct",
      "/api/settings",
      "/api/proof",
      "/api/about",
      "/api/books%00",
      // Layout and cue data beneath a scan.
      "/api/scan/a/layouts",
      "/api/scan/layouts",
      "/api/scan/a/cues?x=1",
      "/api/scan/a/b/cues",
      // The same once a server decodes the path before it routes it.
      "/api/scan/x/%6Cayouts",
      "/api/scan/x/%6cayouts",
      "/api/scan/x/layout%73",
      "/api/scan/x%2Flayouts",
      "/api/scan/x%2flayouts",
      "/api/scan/x/%63ues",
      "/api/scan/x%2Fcu%65s?x=1",
      "/api/scan/%6C%61%79%6F%75%74%73",
      // A server that decodes the path before it routes it would read an encoded "/" or "\\" as a
      // new segment, and so leave the route or reach a refused suffix; it would read a NUL as the
      // end of the path.
      "/api/books/..%2Fdirect",
      "/api/books/.%2e%2Fsettings",
      "/api/books/x%2F..%2F..%2Fscan%2Fa%2Flayouts",
      "/api/scan/a/layouts%2F",
      "/api/scan/a/layouts%2Fx",
      "/api/books/a%20b%2Fc",
      "/api/books/a%2fb",
      "/api/books/..%5Cdirect",
      "/api/books/a%5cb",
      "/api/books/a%00",
      // A server that decodes the path and then splits off its query or fragment, or drops
      // control characters, or ";params", would read these as a refused suffix or a way out of
      // the route.
      "/api/scan/a/cues%3Fx",
      "/api/scan/a/layouts%23x",
      "/api/scan/a/cues%0A",
      "/api/scan/a/layouts%09",
      "/api/scan/a/cues%7F",
      "/api/books/..;/direct",
      "/api/scan/a/cues;x",
      // One that normalises Unicode (NFKC) reads dots, letters or a "/" in other forms; one that
      // reads overlong UTF-8 or "%u" escapes reads dots; one that routes regardless of case reads
      // the suffix in capitals; one that strips trailing white space reads the suffix at the end.
      "/api/books/%EF%BC%8E%EF%BC%8E/direct",
      "/api/books/%E2%80%A5/direct",
      "/api/scan/a/%EF%BD%83ues",
      "/api/books/..%EF%BC%8Fdirect",
      "/api/books/%c0%ae%c0%ae/direct",
      "/api/books/%u002e%u002e/direct",
      "/api/books/%U002E%U002E/direct",
      "/api/scan/a/CUES",
      "/api/scan/a/Layouts",
      "/api/scan/a/cues%20",
      "/api/scan/a/cues%C2%A0",
      // One that decodes twice or more reads a "/", a dot segment or the suffix.
      "/api/scan/a%252Flayouts",
      "/api/books/%252e%252e/direct",
      "/api/books/%25252e%25252e/direct",
      "/api/scan/a/%2563ues",
      "/api/books/%25c0%25ae%25c0%25ae/direct",
      // A route only once decoded: the path as sent must be a route too.
      "/api/%62ooks",
      // Dot segments are resolved before the tests, encoded ones too, and backslashes are slashes.
      "/api/books/../scan/a/cues",
      "/api/books/../../etc",
      "/api/books/%2e%2e/direct",
      "/api/books/%2E%2e/%2e%2E/api/direct",
      "/api/books/.%2e/settings",
      "/api/books/..\\..\\direct",
      "/api/books/%2e%2e\\settings",
      std::string("/api/books/") + '\0' + "/../../direct",
      "//127.0.0.1:8123/../api/direct",
      // Another host, port or scheme in any spelling.
      "//evil.example/api/books",
      "/\\evil.example/api/books",
      "/\\\\evil.example/api/books",
      "/\t/evil.example/api/books",
      "//user:pw@evil.example/api/books",
      "//127.0.0.1:8123@evil.example/api/books",
      "//[::1]:8123/api/books",
      "//localhost:8123/api/books",
      "//127.0.0.1:80/api/books",
      "//127.0.0.1/api/books",
      "//127.0.0.2:8123/api/books",
      "https://127.0.0.1:8123/api/books",
      "file:///etc/passwd",
      "javascript:alert(1)",
      // Malformed: no leading slash, empty, a line break anywhere, too long.
      "api/books",
      "",
      "/api/books\n",
      "/api/bo\nks",
      "/api/books\r",
      "\n/api/books",
      "/\n/evil.example/api/books",
      "/api/books/" + std::string(kMaxReadPathBytes - 10, 'a'),
      // A host the parser cannot read at all.
      "//[::1/api/books",
      "//127.0.0.1:99999/api/books",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(reading_route_url(kReader, path), std::nullopt);
  }
}

TEST(ReadRouteTest, RefusesEverythingWhenTheReadingServerAddressIsUnusable) {
  for (const char* reader : {"", "127.0.0.1:8123", "not a url", "data:text/plain,x"}) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(reading_route_url(reader, "/api/books"), std::nullopt);
  }
}

}  // namespace
}  // namespace vemo::direct
