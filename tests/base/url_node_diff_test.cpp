// Differential test: every address of a generated corpus is parsed here and by Node's built-in
// URL class (one node process for the whole corpus), and the outcome, the href and every
// component must agree.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "support/temp_dir.hpp"

namespace vemo {
namespace {

// One corpus entry: an address and the base it is resolved against. It is ordered so it can key
// the known-differences map and the set that removes duplicates.
struct Case {
  std::string input;
  std::string base;  // empty: no base
  // Compares input first, then base, with `std::tie`, giving the strict weak order that `std::map`
  // and `std::set` require.
  bool operator<(const Case& o) const { return std::tie(input, base) < std::tie(o.input, o.base); }
};

// Cases where we keep our answer and Node gives another one. Each names who deviates.
const std::map<Case, const char*>& known_differences() {
  // Built once, on first call, and shared by the corpus (which adds each key) and by the
  // comparison loop (which skips each key). An entry whose outcome later agrees with Node is
  // reported as stale.
  static const std::map<Case, const char*> cases = {
      // A label that starts with an Arabic-Indic digit breaks the first bidi rule, which applies
      // to any domain holding such a digit; Node skips the check.
      {{"http://\u0661.com/", ""}, "Node: no bidi check"},
      {{"file://\u0661.com/", ""}, "Node: no bidi check"},
      {{"http://a\u05d0.com/", ""}, "Node: no bidi check"},
      {{"file://a\u05d0.com/", ""}, "Node: no bidi check"},
      // A punycode label that decodes to ASCII alone is an alternate spelling of an ASCII label
      // and is refused; Node keeps it.
      {{"http://xn--ab-.com/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      {{"file://xn--ab-.com/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      {{"http://xn--a-/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      {{"file://xn--a-/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      {{"http://xn--zz-/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      {{"file://xn--zz-/", ""}, "Node: keeps a punycode label that decodes to ASCII"},
      // The capital sharp s maps to the small one, as the current mapping table has it; Node
      // still maps it to "ss".
      {{"http://ẞ/", ""}, "Node: older mapping of the capital sharp s"},
      {{"file://ẞ/", ""}, "Node: older mapping of the capital sharp s"},
      {{"http://ẞ.de/", ""}, "Node: older mapping of the capital sharp s"},
      {{"file://ẞ.de/", ""}, "Node: older mapping of the capital sharp s"},
      // ".." at the end of a path leaves an empty last segment, so the path is "/"; Node's
      // parser drops the path of non-special URLs here.
      {{"foo://h/..", ""}, "Node: loses the empty segment after \"..\""},
      {{"foo://h/%2e%2e", ""}, "Node: loses the empty segment after \"..\""},
      {{"foo://h/a/b/../../..", ""}, "Node: loses the empty segment after \"..\""},
      {{"foo:/..", ""}, "Node: loses the empty segment after \"..\""},
      {{"foo:/%2e%2e", ""}, "Node: loses the empty segment after \"..\""},
      {{"foo:/a/b/../../..", ""}, "Node: loses the empty segment after \"..\""},
      // "^" joined the path percent-encode set after Node's parser was written.
      {{"http://h/p^q?a^b#c^d", ""}, "Node: older path percent-encode set"},
      {{"foo://h/p^q?a^b#c^d", ""}, "Node: older path percent-encode set"},
      // A space of an opaque path that a query or fragment follows is written "%20", so that it
      // survives when the URL is later written without them; Node keeps the bare space.
      {{"foo:a  ?", ""}, "Node: older opaque-path space rule"},
      {{"data:text/html,x ?a", ""}, "Node: older opaque-path space rule"},
      // Only a fragment may be resolved against a base with an opaque path; Node resolves a
      // path with a query as if the base were hierarchical.
      {{"x?y#z", "foo:opaque"}, "Node: resolves against an opaque-path base"},
      {{"x?y#z", "data:text/plain,x"}, "Node: resolves against an opaque-path base"},
      {{"x?y#z", "about:blank"}, "Node: resolves against an opaque-path base"},
  };
  // Returned by reference to the function-local static, so every caller sees the same map.
  return cases;
}

// --- the corpus ---

std::vector<Case> corpus() {
  // Cases are appended in generation order, and later stages rely on that order staying aligned
  // with Node's result array.
  std::vector<Case> cases;
  // The base defaults to empty, meaning the input is parsed with no base, which is the same
  // convention the Node script checks with `base === ''`.
  const auto add = [&](std::string input, std::string base = "") {
    cases.push_back({std::move(input), std::move(base)});
  };

  // Only used for the port-limit stage below, where default ports differ per special scheme.
  const std::vector<std::string> special = {"http", "https", "ws", "wss", "ftp", "file"};
  // Mixes the special schemes with upper- and mixed-case spellings, non-special schemes, and
  // scheme names holding '+', '-' and '.', so that scheme lowering and the special/non-special
  // split are both exercised.
  const std::vector<std::string> schemes = {"http", "https", "ws",  "wss",   "ftp",     "file",
                                            "HTTP", "hTtPs", "foo", "about", "a+b-c.d", "web+demo"};

  // Authorities with every special and a few other schemes.
  const std::vector<std::string> authorities = {"example.com",
                                                "EXAMPLE.COM",
                                                "ExAmPlE.CoM.",
                                                "user:pass@host",
                                                "user@host",
                                                ":@host",
                                                "u:p:q@host",
                                                "a@b@host",
                                                "@host",
                                                "u%40:p%3A@host",
                                                "us er:pa ss@host",
                                                "ü:ß@host",
                                                "host:0",
                                                "host:65535",
                                                "host:65536",
                                                "host:080",
                                                "host:80",
                                                "host:443",
                                                "host:21",
                                                "host:",
                                                "host:1a",
                                                "host:-1",
                                                "host: 80",
                                                "127.0.0.1",
                                                "127.0.0.1:8799",
                                                "0x7f.1",
                                                "0177.0.0.1",
                                                "127.1",
                                                "2130706433",
                                                "4294967295",
                                                "4294967296",
                                                "1.2.3.4.5",
                                                "1.2.3.",
                                                "1.256",
                                                "1.2.65536",
                                                "0x100000000",
                                                "foo.09",
                                                "foo.1",
                                                "foo.0x",
                                                "foo.0xg",
                                                "09",
                                                "0x",
                                                "1.2.3.08",
                                                "[::1]",
                                                "[::1]:8799",
                                                "[::]",
                                                "[1:0:0:0:0:0:0:1]",
                                                "[0:0:1:0:0:1:0:0]",
                                                "[1:0:0:2:0:0:0:3]",
                                                "[::ffff:192.168.0.1]",
                                                "[::FFFF:C0A8:1]",
                                                "[1::2::3]",
                                                "[::1",
                                                "[g::]",
                                                "[1:2:3:4:5:6:7:8:9]",
                                                "[1:2:3:4:5:6:7:8]",
                                                "[::1.2.3.4.5]",
                                                "[::01.2.3.4]",
                                                "[::1.2.3]",
                                                "[1:2:3:4:5:6:7:1.2.3.4]",
                                                "[::1:]",
                                                "[:1]",
                                                "%41.com",
                                                "ex%2fample",
                                                "a b",
                                                "a<b",
                                                "a^b",
                                                "a|b",
                                                "a%zz",
                                                "a%00b",
                                                "bücher.de",
                                                "ＥＸＡＭＰＬＥ.com",
                                                "faß.de",
                                                "xn--bcher-kva.de",
                                                "XN--BCHER-KVA.DE",
                                                "xn--a.com",
                                                "localhost",
                                                "LOCALHOST",
                                                "localhost.",
                                                "ex\tample.com",
                                                "",
                                                "a..b",
                                                ".",
                                                "..",
                                                "a%2Eb",
                                                "%30",
                                                "0",
                                                "!$&'()*+,;=",
                                                "h_o-s~t",
                                                "\u00ad.com"};
  // Each authority is tried bare, with a root slash, with dot segments plus query and fragment,
  // and with backslashes, which only special schemes treat as path separators.
  const std::vector<std::string> path_suffixes = {"", "/", "/a/../b?c#d", "\\x\\y"};
  // Full cross product: each of the 12 schemes with each authority and each of the 4 suffixes, so
  // every host form meets both special and non-special parsing.
  for (const auto& scheme : schemes) {
    for (const auto& authority : authorities) {
      for (const auto& suffix : path_suffixes)
        add(scheme + "://" + authority + suffix);
    }
  }

  // How many slashes (or backslashes) follow the scheme.
  for (const auto& scheme : schemes) {
    // Zero to three slashes or backslashes, in mixed order after the colon, each with and without
    // a host and path following.
    for (const std::string sep : {":", ":/", ":\\", ":///", ":\\\\", ":/\\", ":////", ":\\\\\\"}) {
      add(scheme + sep + "host/p");
      add(scheme + sep);
    }
  }

  // Paths: dot segments in their percent-encoded forms, backslashes, empty segments.
  const std::vector<std::string> paths = {
      "/a/./b",  "/a/../b", "/a/%2e/b",      "/a/%2E%2e/b", "/a/.%2e/b",  "/a/%2e./b",
      "/a/..",   "/a/.",    "/..",           "/../../x",    "/a/b/..%2f", "/.../x",
      "/a//b",   "//",      "/a\\b\\..\\c",  "/%2e%2e",     "/a/%2f../b", "/.",
      "/a/..?q", "/a/.#f",  "/a/b/../../..", "/c:/../x",    "/C|/x",      "/a:b"};
  // The same paths under a special scheme with a host, a non-special scheme with a host, file with
  // an empty and an implicit host, and a non-special scheme with no authority at all.
  for (const std::string prefix : {"http://h", "foo://h", "file://", "file:///", "foo:"}) {
    for (const auto& path : paths)
      add(prefix + path);
  }

  // Every printable ASCII character and a few others in each part of the address.
  std::vector<std::string> chars;
  // `c` runs from 0x20 up to 0x7E, giving the 95 printable ASCII characters, space included, one
  // string each.
  for (char c = 0x20; c < 0x7F; ++c)
    chars.emplace_back(1, c);
  // Adds control bytes, DEL, two- to four-byte UTF-8 characters, and a bare, truncated, malformed
  // and valid percent escape.
  for (const std::string c : {"\x01", "\x1f", "\x7f", "é", "€", "😀", "%", "%2", "%zz", "%41"}) {
    chars.push_back(c);
  }
  // Each character is placed in path, query and fragment under three kinds of scheme, and in
  // userinfo and host, since each part has its own percent-encode set and forbidden characters.
  for (const auto& ch : chars) {
    add("http://h/p" + ch + "q?a" + ch + "b#c" + ch + "d");
    add("foo://h/p" + ch + "q?a" + ch + "b#c" + ch + "d");
    add("foo:p" + ch + "q?a" + ch + "b#c" + ch + "d");
    add("http://u" + ch + "v:p" + ch + "w@h/");
    add("foo://x" + ch + "y/");
    add("http://x" + ch + "y/");
  }

  // Ports at the limits for every special scheme.
  for (const auto& scheme : special) {
    // Covers zero, each scheme's likely default, the 16-bit maximum and one past it, a value far
    // past any integer width, leading zeros and an empty port.
    for (const std::string port : {"0", "1", "21", "80", "443", "65535", "65536",
                                   "99999999999999999999", "00080", "", "8799"}) {
      add(scheme + "://h:" + port + "/");
    }
  }

  // Spaces and control characters around and inside the address.
  for (const std::string input :
       {"  http://h/  ", "\thttp://h/\n", "\x01http://h/\x1f", "ht\ttp://h/", "http://h/a\nb",
        "http://h\r/", "http:/\t/h/", " \x0b\x0c http://h/", "http://h/ x ", "http://h/?q ",
        "http://h/# f", "foo:a b ", "foo:a b?q", "foo:a b#f", "foo:a  ?", "data:text/html,x ?a",
        "http://h/\x7f", "http://\x7fh/"}) {
    // Leading and trailing C0 controls and spaces are cases of their own, as are tabs and newlines
    // inside the address and spaces in opaque paths before a query or fragment.
    add(input);
  }
  add(std::string("foo://h/\0x", 10));
  add(std::string("http://h\0/", 10));

  // Opaque and other non-special schemes.
  for (const std::string input : {"about:blank",
                                  "ABOUT:BLANK",
                                  "about:blank#x",
                                  "data:text/html,x",
                                  "data:text/html;base64,PGI+eDwvYj4=",
                                  "mailto:a@b.c?subject=x y",
                                  "javascript:alert(1)",
                                  "foo:bar baz",
                                  "foo:/.//x",
                                  "foo:/..//x",
                                  "foo:/a/..//x",
                                  "foo://",
                                  "foo:///x",
                                  "foo://h:0/",
                                  "foo://h:99999/",
                                  "foo://[::1]/",
                                  "foo://[::1",
                                  "foo://ü/",
                                  "foo://a b/",
                                  "foo://%zz/",
                                  "foo://@h",
                                  "foo://u@/",
                                  "sc:\\../",
                                  "sc://ñ.test/",
                                  "sc://\x1f!\"$&'()*+,-.;=_`{}~/",
                                  "urn:isbn:9780307476463",
                                  "blob:https://a.com/uuid",
                                  "blob:http://a.com:81/x",
                                  "blob:foo://a/x",
                                  "blob:file:///x",
                                  "blob:",
                                  "git://github.com/x.git",
                                  "1http://h/",
                                  "+http://h/",
                                  "h$tp://h/",
                                  "http:",
                                  "https:",
                                  "foo:",
                                  ":",
                                  ""}) {
    // Opaque paths, blob URLs wrapping other schemes, scheme names that start with a digit or '+'
    // or hold '$', and empty or scheme-only input.
    add(input);
  }

  // File URLs: drive letters, hosts, localhost.
  for (const std::string input : {"file:C:/x",
                                  "file:/C:/x",
                                  "file:///C|/x",
                                  "file:///C|",
                                  "file://localhost/x",
                                  "file://LOCALHOST/x",
                                  "file://loc%61lhost/x",
                                  "file://host/C:/x",
                                  "file:/C:/../x",
                                  "file:..",
                                  "file://C:/x",
                                  "file://C|/x",
                                  "file:c:",
                                  "file:///C:/../../x",
                                  "file:///tmp/x",
                                  "file://h/a/../../x",
                                  "file:\\\\h\\x",
                                  "file:///C:/a/..",
                                  "file:?q",
                                  "file:#f",
                                  "file://[::1]/x",
                                  "file://1.2.3/x",
                                  "file://h:80/x",
                                  "file://u@h/x",
                                  "file:///./C:/x",
                                  "file:////h/x",
                                  "file:/.//h/x",
                                  "file:///%2e%2e/x",
                                  "FILE:///X"}) {
    // File URLs have their own rules for drive letters, for "localhost" and for what ".." may
    // remove, so they get a list of their own.
    add(input);
  }

  // Relative references against bases of every kind.
  const std::vector<std::string> bases = {"http://h/a/b/c?q#f",
                                          "http://u:p@h:81/a/",
                                          "https://h",
                                          "file:///C:/dir/file",
                                          "file://host/dir/file",
                                          "file:///tmp/x",
                                          "foo://h/a/b",
                                          "foo:/a/b",
                                          "foo:opaque",
                                          "data:text/plain,x",
                                          "about:blank",
                                          "http://[::1]:8799/",
                                          "not a url"};
  // Thirty-five relative references covering every way a reference starts: empty, path,
  // scheme-relative with `//` or backslashes, query, fragment, drive letter, same or other scheme,
  // and surrounding white space.
  const std::vector<std::string> relatives = {
      "",       "x",       "./x",     "../x",       "/x",   "//h2/x", "\\\\h2\\x",
      "?q2",    "#f2",     "..",      "../../../x", "C:/x", "/C|/x",  "file:x",
      "http:x", "http:/x", "https:x", "a:b",        "//",   "///",    "\\x",
      "/.//x",  "//u@h2",  "//:81",   "?",          "#",    "x?y#z",  "%2e%2e/x",
      "D|",     "\\",      "//h2:0/", "//[::1]",    "x:",   " x ",    "\t#g"};
  // Each relative against each of the 13 bases, 455 cases. The base "not a url" fails to parse on
  // both sides, so all of its cases must come out as failures.
  for (const auto& base : bases) {
    for (const auto& relative : relatives)
      add(relative, base);
  }

  // Hosts of every kind under an http, a file and a non-special scheme.
  const std::vector<std::string> hosts = {"127.0.0.1",
                                          "127.0.0.1.",
                                          "0",
                                          "0x",
                                          "0X7F000001",
                                          "017700000001",
                                          "127.000.0.1",
                                          "1.2.3.4.",
                                          "1.2.3.4..",
                                          "256",
                                          "1.0x100",
                                          "0x.0x.0",
                                          "1.2.3.4.5.",
                                          "a.1",
                                          "1.a",
                                          "a.0x1",
                                          "[0::0:0]",
                                          "[0:0::0:0:0:0:1]",
                                          "[::0.0.0.0]",
                                          "[ffff::]",
                                          "[::255.255.255.255]",
                                          "[a:b:c:d:e:f:1.2.3.4]",
                                          "ÉXAMPLE.com",
                                          "a。b",
                                          "example.com.",
                                          "ex%41mple",
                                          "%F0%9F%98%80",
                                          "%ff",
                                          "a.b.c.d.e",
                                          "e\u0301.com",
                                          "xn--nxasmq6b",
                                          "\u0661.com",
                                          "ß.de",
                                          "a\u200db.com"};
  // Each host under http, file and a non-special scheme, since IPv4 parsing and domain mapping
  // apply only to special schemes, while opaque hosts keep their bytes.
  for (const auto& host : hosts) {
    add("http://" + host + "/");
    add("file://" + host + "/");
    add("foo://" + host + "/");
  }
  // Domain names through the international mapping: symbols and emoji, hyphens at the label
  // ends and in positions 3-4, punycode labels (bare, empty, invalid, decoding to what the
  // mapping refuses), the capital sharp s, joiners, bidi text, label separators, lengths.
  const std::string long_label(64, 'a');
  const std::vector<std::string> domains = {"☃.com",
                                            "💩.la",
                                            "xn--ls8h.la",
                                            "x€y",
                                            "x😀y",
                                            "%F0%9F%98%80",
                                            "√.com",
                                            "♥.example",
                                            "-ü.com",
                                            "ü-.com",
                                            "ab--ü.com",
                                            "xn--ab-.com",
                                            "xn--",
                                            "XN--.com",
                                            "a.xn--",
                                            "xn---",
                                            "xn--a",
                                            "xn--a-",
                                            "xn--zz-",
                                            "xn--tda",
                                            "xn--ü",
                                            "xn--ls8h",
                                            "xn--mgba3a4f16a.ir",
                                            "ẞ",
                                            "ẞ.de",
                                            "Straße.de",
                                            "ＳＴＲＡＳＳＥ.de",
                                            "Ⅻ.com",
                                            "①.com",
                                            "a\u200cb.com",
                                            "\u0915\u094d\u200c.com",
                                            "\u05d0\u05d1.com",
                                            "a\u05d0.com",
                                            "\u0301x.com",
                                            "x\u0301.com",
                                            "a\u00adb",
                                            "\ufffd.com",
                                            "%ef%bf%bd.com",
                                            "a\u3002b\uff0ec\uff61d",
                                            "ü." + long_label,
                                            "ü." + long_label + "." + std::string(200, 'b')};
  // Domains are tried only under http and file, the schemes whose hosts go through the
  // international domain mapping.
  for (const auto& domain : domains) {
    add("http://" + domain + "/");
    add("file://" + domain + "/");
  }
  // Every known difference joins the corpus even if no stage above generates it, so each entry is
  // checked and can be reported once it no longer differs.
  for (const auto& [known, reason] : known_differences())
    add(known.input, known.base);
  return cases;
}

// --- running both sides ---

nlohmann::json ours(const Case& c) {
  // Stays empty when the case has no base, and the parser is then given a null base pointer.
  std::optional<Url> base;
  if (!c.base.empty()) {
    auto parsed = Url::parse(c.base);
    // A base that does not parse fails the whole case. Node's `new URL` throws for an invalid
    // base, so both sides produce `{"ok": false}`.
    if (!parsed) return {{"ok", false}};
    base = std::move(*parsed);
  }
  // `&*base` points into the optional, which lives until the end of this function, past every use
  // of the parsed URL.
  const auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (!url) return {{"ok", false}};
  // An absent port becomes the empty string, matching Node's `port`, which is '' both when none is
  // given and when it equals the scheme's default.
  const std::string port = url->port() ? std::to_string(*url->port()) : "";
  // A URL with no host gives an empty hostname, the same as Node's value.
  const std::string hostname = url->host().value_or("");
  const auto prefixed = [](const char* mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? mark + *part : std::string();
  };
  // Keys and value forms mirror the Node script's key list, so the two JSON objects can be
  // compared whole. `host` adds ":port" only when a port is present, as Node does.
  return {{"ok", true},
          {"href", url->href()},
          {"protocol", url->scheme() + ":"},
          {"username", url->username()},
          {"password", url->password()},
          {"host", port.empty() ? hostname : hostname + ":" + port},
          {"hostname", hostname},
          {"port", port},
          {"pathname", url->path()},
          {"search", prefixed("?", url->query())},
          {"hash", prefixed("#", url->fragment())},
          {"origin", url->origin()}};
}

// Node side of the comparison. It reads a JSON array of [input, base] pairs from the file named by
// the first argument. Each pair is parsed with the global URL class, with the base only when it is
// non-empty, and each listed property is copied. A throw becomes `{ok: false}`, and the results
// are written as an array in the same order to the second file.
constexpr const char* kNodeScript = R"js(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
              'pathname', 'search', 'hash', 'origin'];
const out = cases.map(([input, base]) => {
  try {
    const u = base === '' ? new URL(input) : new URL(input, base);
    const r = { ok: true };
    for (const k of keys) r[k] = u[k];
    return r;
  } catch (e) {
    return { ok: false };
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)js";

// `command -v` succeeds only when the shell finds an executable named node on the PATH, and
// `std::system` then returns 0.
bool node_available() {
  return std::system("command -v node >/dev/null 2>&1") == 0;
}

// Skipped rather than failed where Node is not installed, so the rest of the suite still runs.
TEST(UrlAgainstNode, EveryCaseOfTheCorpusAgrees) {
  if (!node_available()) GTEST_SKIP() << "node is not on the PATH";

  std::vector<Case> cases = corpus();
  std::set<Case> seen;
  // Removes repeated cases, keeping the first of each in corpus order. Overlapping stages and the
  // appended known differences produce repeats, which would otherwise count twice and make a stale
  // entry report twice.
  std::erase_if(cases, [&](const Case& c) { return !seen.insert(c).second; });

  // The script, the input and Node's output are all written under this directory and passed to
  // Node as paths.
  test::TempDir dir;
  const auto script = dir.path() / "oracle.js";
  const auto in = dir.path() / "cases.json";
  const auto out = dir.path() / "results.json";
  // The temporary stream is flushed and closed at the end of the statement, so the script is
  // complete on disk before Node is started.
  std::ofstream(script) << kNodeScript;
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases)
    input.push_back({c.input, c.base});
  // The same applies to the case file, whose pairs are in the same order as `cases`.
  std::ofstream(in) << input.dump();
  // Each path is wrapped in single quotes, so spaces in the temporary directory's path do not
  // split the arguments.
  const std::string command =
      "node '" + script.string() + "' '" + in.string() + "' '" + out.string() + "'";
  // A non-zero status, such as a script error or Node being unable to run, fails here and shows
  // the command that was used.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream results_file(out);
  const auto results = nlohmann::json::parse(results_file);
  // Results are matched to cases by index, so a length mismatch would pair every later case with
  // the wrong result.
  ASSERT_EQ(results.size(), cases.size());

  const auto& excluded = known_differences();
  std::ostringstream report;
  int mismatches = 0, stale = 0, successes = 0;
  // Case i is compared with result i. Both sides were produced from the same deduplicated vector
  // in the same order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto mine = ours(cases[i]);
    const auto& theirs = results[i];
    // Counts cases our parser accepted, for the balance checks at the end.
    if (mine["ok"] == true) ++successes;
    // Compares whole objects. A failure has only "ok", so it equals the other side only when that
    // side also failed, and one differing field is enough to differ.
    const bool same = mine == theirs;
    const auto known = excluded.find(cases[i]);
    // A listed case is expected to differ. It is skipped when it does differ and counted as stale
    // when it agrees, so the list cannot hide a case that has since been resolved.
    if (known != excluded.end()) {
      if (same) {
        ++stale;
        report << "no longer differs, drop it from the list: " << nlohmann::json(cases[i].input)
               << "\n";
      }
      continue;
    }
    if (same) continue;
    // Every mismatch is counted, but only the first 60 are written out, so the report stays
    // readable when many cases go wrong at once.
    if (++mismatches <= 60) {
      report << "input " << nlohmann::json(cases[i].input).dump();
      // The base is written only when there is one, and both strings are dumped as JSON so control
      // characters and NUL bytes show up escaped.
      if (!cases[i].base.empty()) report << " base " << nlohmann::json(cases[i].base).dump();
      report << "\n  ours: " << mine.dump() << "\n  node: " << theirs.dump() << "\n";
    }
  }
  // Both checks carry the same report, so either failure shows all the mismatches and stale
  // entries together.
  EXPECT_EQ(mismatches, 0) << report.str();
  EXPECT_EQ(stale, 0) << report.str();
  // The corpus must exercise both outcomes in bulk, or the comparison proves little.
  EXPECT_GT(successes, static_cast<int>(cases.size()) / 2);
  // Requires more than 200 cases to fail on our side, so the corpus tests rejection in bulk as
  // well as acceptance.
  EXPECT_GT(static_cast<int>(cases.size()) - successes, 200);
}

}  // namespace
}  // namespace vemo
