#include "report/scrub_message.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>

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
    // An address glued to dots, letters or a service name is still an address. A version with
    // four numbers reads as one too ("1.2.3.4-beta"); that is accepted.
    {"connecting...219.28.153.223", "<ip>"},
    {"peer ...::1", "peer <ip>"},
    {"IP150.179.226.65", "<ip>"},
    {"at12.231.253.48:44225", "<ip>"},
    {"136.48.98.250s", "<ip>"},
    {"atFE80::E84C:A1FF:FE3B:1234", "<ip>"},
    {"2001:db8::d4:ssh", "<ip>"},
    {"10.0.0.1:ssh", "<ip>"},
    {"1.2.3.4-beta", "<ip>"},
    // A MAC address is one in each of its usual forms, not only with colons.
    {"aa:bb:cc:dd:ee:ff", "<ip>"},
    {"AA-BB-CC-DD-EE-FF", "<ip>"},
    {"aabb.ccdd.eeff", "<ip>"},
    {"mac=00-1b-63-84-45-e6,", "<ip>"},
    // Six groups in a row are a MAC address whatever is glued before them: the hex end of a
    // word ("mac-", "device-") or a client id's leading group makes a seventh group, and "arp
    // -a" writes groups without their leading zero.
    {"mac-00-1B-63-84-45-E6", "<ip>"},
    {"device-00-1b-63-84-45-e6", "<ip>"},
    {"01-00-1b-63-84-45-e6", "<ip>"},
    {"at0:1b:63:84:45:e6", "<ip>"},
    {"hw0:1b:63:4:5:e6", "<ip>"},
    // Neighbours of those that hold no address.
    {"1.2.3.", "1.2.3."},
    {"1.2.3.4.5.", "1.2.3.4.5."},
    {"at:1.2.3", "at:1.2.3"},
    {"time=12:30:45.", "time=12:30:45."},
    {"std::vector", "std::vector"},
    {"[::]", "[::]"},
    {"v1.2.3-beta", "v1.2.3-beta"},
    {"Cache::Add", "Cache::Add"},
    {"routines::certificate", "routines::certificate"},
    {"boost::asio::ip", "boost::asio::ip"},
    {"Error:0A000086:SSL", "Error:0A000086:SSL"},
    {"AA-BB-CC", "AA-BB-CC"},
    {"2024-01-02", "2024-01-02"},
    {"aabb.ccdd", "aabb.ccdd"},
    {"port-00-1b-63-84-45", "port-00-1b-63-84-45"},
    {"2024-01-02-03-04-05", "2024-01-02-03-04-05"},
    // Percent-encoding hides nothing: an encoded "/" is a path, an encoded "@" an e-mail
    // address, an encoded address or host name one. Text that decodes to nothing of these stays
    // as written.
    {"host%3A157.124.212.246", "<ip>"},
    {"%5B207.57.239.215%5D", "<ip>"},
    {"addr%3D::ffff:243.23.196.173", "<ip>"},
    {"fe80%3A%3A1", "<ip>"},
    {"mailto:bob%40example.com", "<email>"},
    {"file%3A%2F%2F%2FUsers%2Fbob%2FDiary.txt", "<path>"},
    {"at %2FUsers%2Fbob%3A then", "at <path> then"},
    {"Office-Mac%2Elocal", "<host>"},
    {"100%25 done", "100%25 done"},
    {"caf%C3%A9 50%", "caf%C3%A9 50%"},
    // Text encoded twice or more is judged after each round of decoding, by every rule; what
    // decodes to nothing of them stays as written.
    {"bob%2540example.com", "<email>"},
    {"bob%252540example.com", "<email>"},
    {"at %252FUsers%252Fbob%252FBooks", "at <path>"},
    {"fe80%253A%253A1c2d%253A3e4f%253A5a6b", "<ip>"},
    {"8d%253Aa0%253A86%253A12%253A34%253A56", "<ip>"},
    {"nas%252Elocal", "<host>"},
    {"100%2525 done", "100%2525 done"},
    // Local host names.
    {"Office-Mac.LOCAL,", "<host>"},
    {".local", ".local"},
    {"printer.lan", "<host>"},
    {"server.corp", "server.corp"},
    {"nas.home:", "<host>"},
    {"db.internal", "<host>"},
    // A port, a closing full stop or a word glued on with "=" must not hide a local host name.
    {"nas.home:5000", "<host>"},
    {"Office-Mac.local:8080", "<host>"},
    {"mybox.internal:443", "<host>"},
    {"mac.local.", "<host>"},
    {"Office-Mac.local.", "<host>"},
    {"printer.lan.", "<host>"},
    {"host=Office-Mac.local.", "<host>"},
    {"router.home.arpa", "<host>"},
    {"nas.Home.Arpa:8443", "<host>"},
    {".home.arpa", ".home.arpa"},
    {".local.", ".local."},
    {"server.corp:80", "server.corp:80"},
    // A label cannot end with "-", so the name ends before it.
    {"nas.local->peer", "<host>"},
    {"nas.local-", "<host>"},
    {"myhost.localdomain", "<host>"},
    // This computer's own name, wherever it stands as a word, alone or as the first label of its
    // full name, in any letter case; a longer name that only starts with it is another.
    {"connect to Bobs-MacBook-Pro:8080 failed", "connect to <host> failed"},
    {"(bobs-macbook-pro)", "<host>"},
    {"on BOBS-MACBOOK-PRO.", "on <host>"},
    {"Bobs-MacBook-Pro.example.org", "<host>"},
    {"Bobs-MacBook-Pro2", "Bobs-MacBook-Pro2"},
    // Quoted text, up to the token that closes the quote.
    {"open \"my secret file\" now", "open \"\xE2\x80\xA6\" now"},
    {"open 'word' now", "open '\xE2\x80\xA6' now"},
    {"say \" hello world\" end", "say \"\xE2\x80\xA6\" end"},
    {"\"\" x", "\"\xE2\x80\xA6\" x"},
    {"'unclosed to the end", "'\xE2\x80\xA6'"},
    {"\"\xC3\xA9t\xC3\xA9\"", "\"\xE2\x80\xA6\""},
    // Quoted text is not only quoted at the start of a word: a quote right after a bracket, "="
    // or ":" opens it too, and closing punctuation may follow the closing quote. An apostrophe
    // inside a word opens nothing.
    {"open(\"Secret Diary\") failed", "open(\"\xE2\x80\xA6\") failed"},
    {"title='Bob Smith Diary'", "title='\xE2\x80\xA6'"},
    {"KeyError('bob.smith')", "KeyError('\xE2\x80\xA6')"},
    {"list=[\"Bob Smith\"], end", "list=[\"\xE2\x80\xA6\"], end"},
    {"{\"name\": \"Bob\"}", "{\"\xE2\x80\xA6\": \"\xE2\x80\xA6\"}"},
    {"at:'Bob Smith' end", "at:'\xE2\x80\xA6' end"},
    {"don't stop", "don't stop"},
    {"it's Bob's", "it's Bob's"},
    // Curly quotes open quoted text as straight ones do, and so do quotes percent-encoded once
    // or twice; a typographic apostrophe inside a word opens nothing.
    {"Error opening file \xE2\x80\x9C"
     "Bob Smith Diary.epub\xE2\x80\x9D: No such file",
     "Error opening file \xE2\x80\x9C\xE2\x80\xA6\xE2\x80\x9D: No such file"},
    {"\xE2\x80\x98"
     "Bob Smith\xE2\x80\x99 end",
     "\xE2\x80\x98\xE2\x80\xA6\xE2\x80\x99 end"},
    {"q=%22Bob%20Smith%20Diary%22", "q=\"\xE2\x80\xA6\""},
    {"q=%2522Bob%2520Smith%2522 end", "q=\"\xE2\x80\xA6\" end"},
    {"q=%22Bob Smith%22 end", "q=\"\xE2\x80\xA6\" end"},
    {"don\xE2\x80\x99t stop", "don\xE2\x80\xA6t stop"},
    // Quoted text that starts with an address still hides the words after it.
    {"\"10.0.0.1 Bob Smith\" end", "<ip> end"},
    // Credentials go, whatever carries them: the word after Bearer or Basic, the value of a
    // key that names a token, key, password or secret (also a cookie's), a JWT anywhere. What
    // only resembles such a key keeps its value.
    {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <secret>"},
    {"Authorization: basic dXNlcjpwYXNz", "Authorization: basic <secret>"},
    {"access_token=abc123&state=7", "access_token=<secret>&state=7"},
    {"refresh_token=r1, id_token=i1;", "refresh_token=<secret>, id_token=<secret>;"},
    {"token:t1 api_key=k1 apikey=k2", "token:<secret> api_key=<secret> apikey=<secret>"},
    {"password=hunter2 passwd: hunter3", "password=<secret> passwd: <secret>"},
    {"secret=s1 client_secret=s2", "secret=<secret> client_secret=<secret>"},
    {"X-Api-Key: k1", "X-Api-Key: <secret>"},
    {"Cookie: theme=dark; vemo_token=abc", "Cookie: theme=dark; vemo_token=<secret>"},
    {"access_token%3Dabc123 end", "access_token=<secret> end"},
    {"access_token%253Dabc123", "access_token=<secret>"},
    {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln rejected", "jwt <secret> rejected"},
    {"t=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "t=<secret>"},
    {"password=\"two words\" end", "password=\"\xE2\x80\xA6\" end"},
    {"password: \"two words\" end", "password: \"\xE2\x80\xA6\" end"},
    {"password=\xE2\x80\x9Ctwo words\xE2\x80\x9D end",
     "password=\xE2\x80\x9C\xE2\x80\xA6\xE2\x80\x9D end"},
    {"basic-auth on", "basic-auth on"},
    {"token_type=bearer max_tokens=100 tokens=3", "token_type=bearer max_tokens=100 tokens=3"},
    {"eyJhbGci.x", "eyJhbGci.x"},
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

// The name the table's messages take for this computer's, as gethostname gives it on a Mac.
constexpr std::string_view kThisComputer = "Bobs-MacBook-Pro.local";

TEST(ScrubMessage, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(scrub_message(c.message, kThisComputer), c.scrubbed) << "message: " << c.message;
  }
}

TEST(ScrubMessage, HidesTheNameThisComputerGoesBy) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string host = name;
  const std::string label = host.substr(0, host.find('.'));
  if (label.empty() || label == "localhost") GTEST_SKIP() << "this computer has no name of its own";
  EXPECT_EQ(scrub_message("no answer from " + label + ": gone"), "no answer from <host> gone");

  // "localhost" names every computer, so it hides nothing.
  EXPECT_EQ(scrub_message("no answer from localhost:8123", "localhost.localdomain"),
            "no answer from localhost:8123");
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
