#include "report/scrub_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::report {
namespace {

struct Case {
  const char* message;
  const char* scrubbed;
};

// One row per rule and per input that has tripped up a scrubber before: the rules' own examples
// first, then neighbours of each rule.
const Case kCases[] = {
    // Paths, and the rest of a path with blanks in it.
    {"could not create /Users/someone/Library/Logs/app: Permission denied (os error 13)",
     "could not create <path> Permission denied (os error 13)"},
    {"failed to read /Volumes/My Disk/file.txt (No such file)", "failed to read <path>"},
    {"copy /Volumes/My Disk/a.txt: done", "copy <path> done"},
    {"copy /a/b: /c/d then more", "copy <path>"},
    {"copy /a/b: /c/d: then more", "copy <path> then more"},
    {"open C:\\Users\\bob\\file.txt now", "open <path>"},
    {"see http://192.168.1.1/admin", "see <path>"},
    {"a/b: c/d: e", "<path> e"},
    // E-mail addresses, before any address rule.
    {"mail bob@example.com today", "mail <email> today"},
    {"admin@10.0.0.1", "<email>"},
    // IPv4 and IPv6 forms.
    {"the server at 192.168.1.20:8799 refused", "the server at <ip> refused"},
    {"(10.0.0.1),", "<ip>"},
    {"1.2.3", "1.2.3"},
    {"1.2.3.4.5", "1.2.3.4.5"},
    {"999.999.999.999", "<ip>"},
    {"1234.1.1.1", "1234.1.1.1"},
    {"10.0.0.1%eth0", "<ip>"},
    {"fe80::1%en0", "<ip>"},
    {"::", "::"},
    {"a:b:c:d:e:f", "<ip>"},
    {"12:30:45", "12:30:45"},
    {"dead:beef", "dead:beef"},
    {"2001:db8:85a3:0:0:8a2e:370:7334", "<ip>"},
    {"a:b:c:d:e:g", "a:b:c:d:e:g"},
    // An address among punctuation or glued to a word: error texts end sentences with one, put
    // one in brackets before a port, or write it after "=" or ":".
    {"could not reach 192.168.1.20.", "could not reach <ip>"},
    {"fe80::1.", "<ip>"},
    {"10.0.0.1%eth0.", "<ip>"},
    {"10.0.0.1,10.0.0.2", "<ip>"},
    {"::ffff:192.168.1.20", "<ip>"},
    {"[::ffff:10.0.0.1]:80", "<ip>"},
    {"[fe80::1]:8080", "<ip>"},
    {"[::1]:8080", "<ip>"},
    {"[fe80::1%en0]", "<ip>"},
    {"addr=192.168.1.20:8799", "<ip>"},
    {"host:10.0.0.7", "<ip>"},
    {"peer=[2001:db8::7]:443,", "<ip>"},
    {"via:fe80::1", "<ip>"},
    // Neighbours of those that hold no address.
    {"1.2.3.", "1.2.3."},
    {"1.2.3.4.5.", "1.2.3.4.5."},
    {"at:1.2.3", "at:1.2.3"},
    {"time=12:30:45.", "time=12:30:45."},
    {"std::vector", "std::vector"},
    {"[::]", "[::]"},
    // Local host names.
    {"Office-Mac.LOCAL,", "<host>"},
    {".local", ".local"},
    {"printer.lan", "<host>"},
    {"server.corp", "server.corp"},
    {"nas.home:", "<host>"},
    // The host text runs to the last host character, so a port or a closing full stop keeps it
    // from ending in a local suffix.
    {"nas.home:5000", "nas.home:5000"},
    {"db.internal", "<host>"},
    {"mac.local.", "mac.local."},
    // Quoted text, up to the token that closes the quote.
    {"open \"my secret file\" now", "open \"\xE2\x80\xA6\" now"},
    {"open 'word' now", "open '\xE2\x80\xA6' now"},
    {"say \" hello world\" end", "say \"\xE2\x80\xA6\" end"},
    {"\"\" x", "\"\xE2\x80\xA6\" x"},
    {"'unclosed to the end", "'\xE2\x80\xA6'"},
    {"\"\xC3\xA9t\xC3\xA9\"", "\"\xE2\x80\xA6\""},
    // Non-ASCII runs.
    {"caf\xC3\xA9 menu", "caf\xE2\x80\xA6 menu"},
    {"na\xC3\xAFve", "na\xE2\x80\xA6ve"},
    {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E text", "\xE2\x80\xA6 text"},
    {"\xE6\x97\xA5 x \xE8\xAA\x9E", "\xE2\x80\xA6 x \xE2\x80\xA6"},
    {"caf\xC3 x", "caf\xE2\x80\xA6 x"},  // invalid UTF-8 reads as U+FFFD
    // White space of every kind separates tokens and vanishes at the ends.
    {"  a\tb\n c\xC2\xA0"
     "d\xE3\x80\x80",
     "a b c d"},
    {"", ""},
    {" \t\n", ""},
};

TEST(ScrubMessage, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(scrub_message(c.message), c.scrubbed) << "message: " << c.message;
  }
}

TEST(ScrubMessage, CutsTo200Characters) {
  const std::string ascii(500, 'a');
  EXPECT_EQ(scrub_message(ascii), std::string(200, 'a'));

  // Each "a…" piece is 2 characters but 4 bytes: the cut counts characters.
  std::string message;
  for (int i = 0; i < 100; ++i)
    message += "a\xC3\xA9 ";
  std::string expected;
  for (int i = 0; i < 66; ++i)
    expected += "a\xE2\x80\xA6 ";
  expected += "a\xE2\x80\xA6";
  EXPECT_EQ(scrub_message(message), expected);

  const std::string exact(200, 'b');
  EXPECT_EQ(scrub_message(exact), exact);
}

}  // namespace
}  // namespace vemo::report
