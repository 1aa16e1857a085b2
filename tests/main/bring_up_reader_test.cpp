#include "main/bring_up_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vemo::shell {
namespace {

// What one start on a port gives: the announced base address, or the error.
struct Start {
  bool announced;
  std::string text;
};
Start served(std::string address) {
  return {true, std::move(address)};
}
Start failed(std::string error) {
  return {false, std::move(error)};
}

// Stands in for the world: every call is written down in order, with what it was given.
class FakeLaunch {
 public:
  explicit FakeLaunch(std::map<std::uint16_t, Start> starts) : starts_(std::move(starts)) {}

  LaunchCalls calls() {
    return {
        .spawn_server = [this](std::uint16_t port) { return spawn(port); },
        .register_server =
            [this](rt::Child child) {
              log.push_back(child.pid() == spawned_pid_ ? "register" : "register another child");
              (void)child.wait();
            },
        .start_watcher = [this] { log.push_back("watch"); },
        .store_origin = [this](std::string origin) { log.push_back("origin " + origin); },
        .start_direct = [this](
                            std::string base,
                            std::string token) { log.push_back("direct " + base + " " + token); },
        .post_page = [this](Url page) { log.push_back("page " + page.href()); },
        .fail_start = [this](const std::string& title,
                             const std::string& detail) { log.push_back(title + "\n" + detail); },
    };
  }

  std::vector<std::string> log;

 private:
  Result<StartedServer> spawn(std::uint16_t port) {
    log.push_back("spawn " + std::to_string(port));
    const auto start = starts_.find(port);
    if (start == starts_.end()) return fail("no start was expected on this port");
    if (!start->second.announced) return fail(start->second.text);
    auto child = rt::spawn_process({.program = "true"});
    if (!child) return fail("true: " + child.error());
    spawned_pid_ = child->pid();
    return StartedServer{std::move(*child), start->second.text};
  }

  std::map<std::uint16_t, Start> starts_;
  pid_t spawned_pid_ = -1;
};

ReaderPaths bundle_paths() {
  ReaderPaths paths;
  paths.root = "/Applications/Vemo One.app/Contents/Resources/reader";
  paths.script = paths.root / "serve_reader.py";
  paths.library = "/Users/reader/Library/Application Support/one.vemo.desktop/library.sqlite3";
  return paths;
}

TEST(BringUpReader, StepsInOrderAndTheFailureDetailsWordForWord) {
  const struct {
    const char* name;
    std::map<std::uint16_t, Start> starts;
    std::vector<std::string> want;
  } cases[] = {
      {"the usual port",
       {{8799, served("http://127.0.0.1:8799")}},
       {"spawn 8799", "register", "watch", "origin http://127.0.0.1:8799/",
        "direct http://127.0.0.1:8799 feedc0de", "page http://127.0.0.1:8799/?t=feedc0de"}},
      {"any free port after the usual one failed",
       {{8799, failed("python3: could not listen")}, {0, served("http://127.0.0.1:4321")}},
       {"spawn 8799", "spawn 0", "register", "watch", "origin http://127.0.0.1:4321/",
        "direct http://127.0.0.1:4321 feedc0de", "page http://127.0.0.1:4321/?t=feedc0de"}},
      {"both starts failed: only the second error is shown",
       {{8799, failed("python3: could not listen")},
        {0, failed("python3: the server stopped before it announced an address")}},
       {"spawn 8799", "spawn 0",
        "Vemo One could not start\n"
        "python3: the server stopped before it announced an address\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py\n"
        "and a library at:\n"
        "/Users/reader/Library/Application Support/one.vemo.desktop/library.sqlite3"}},
      // The server is registered and watched already, so the fatal path stops it; nothing is
      // handed an address that cannot be read.
      {"an announced address that is no URL",
       {{8799, served("http://[::1")}},
       {"spawn 8799", "register", "watch",
        "Vemo One could not start\n"
        "the server reported http://[::1, which is not a URL: invalid IPv6 address\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py"}},
      {"an announced host off this computer",
       {{8799, served("http://example.com")}},
       {"spawn 8799", "register", "watch",
        "Vemo One could not start\n"
        "the server reported http://example.com, which is not an address on this computer\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py"}},
      // A query or fragment would carry the token inside it; the text names the address
      // before it only, as it names no announced query anywhere.
      {"an announced address with a fragment",
       {{8799, served("http://127.0.0.1:8799#frag")}},
       {"spawn 8799", "register", "watch",
        "Vemo One could not start\n"
        "the server reported http://127.0.0.1:8799 followed by a query or a fragment, which an "
        "address of the reader cannot have\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py"}},
      {"an announced host off this computer, with a query",
       {{8799, served("http://example.com/?t=1")}},
       {"spawn 8799", "register", "watch",
        "Vemo One could not start\n"
        "the server reported http://example.com/, which is not an address on this computer\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLaunch launch(c.starts);
    bring_up_reader(bundle_paths(), "feedc0de", launch.calls());
    EXPECT_EQ(launch.log, c.want);
  }
}

// The token opens the reader: it goes to a server on this computer or to nobody, and no failure
// text carries it. The page, its origin and the direct service all get the address in one
// reading, the URL parser's normal form: the direct service's HTTP client would read a backslash
// in the announced text as part of a user name, where the URL parser reads a slash.
TEST(BringUpReader, TheTokenGoesOnlyToAServerOnThisComputer) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* announced;
    const char* handed_on;  // nothing when the start ends
  } cases[] = {
      {"http://127.0.0.1:8799", "http://127.0.0.1:8799"},
      {"http://127.254.3.9:1", "http://127.254.3.9:1"},
      {"http://localhost:8799", "http://localhost:8799"},
      {"http://LocalHost:8799", "http://localhost:8799"},
      {"http://[::1]:8799", "http://[::1]:8799"},
      {"http://[0:0:0:0:0:0:0:1]:8799", "http://[::1]:8799"},
      {"http://0x7f.1:8799", "http://127.0.0.1:8799"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:8799/reader", "http://127.0.0.1:8799/reader"},
      {"http://127.0.0.1:8799\\@evil.example", "http://127.0.0.1:8799/@evil.example"},
      {"http://example.com", nullptr},
      {"http://128.0.0.1:8799", nullptr},
      {"http://126.255.255.255:8799", nullptr},
      {"http://0.0.0.0:8799", nullptr},
      {"http://10.0.0.7:8799", nullptr},
      {"http://[::2]:8799", nullptr},
      {"http://[::ffff:127.0.0.1]:8799", nullptr},
      {"http://127.evil.example:8799", nullptr},
      {"http://127.0.0.1.evil.example:8799", nullptr},
      {"http://localhost.evil.example:8799", nullptr},
      {"http://127.0.0.1:8799@evil.example", nullptr},
      {"http://evil.example\\@127.0.0.1:8799", nullptr},
      {"http://evil.example#@127.0.0.1:8799", nullptr},
      {"http:", nullptr},
      {"http://[::1", nullptr},
      {"http://127.0.0.1:99999", nullptr},
      // The token would land inside the query or the fragment; an announcement that echoes the
      // token is refused without naming it.
      {"http://127.0.0.1:8799#frag", nullptr},
      {"http://127.0.0.1:8799?x=1", nullptr},
      {"http://127.0.0.1:8799/reader?", nullptr},
      {"http://127.0.0.1:8799#", nullptr},
      {"http://127.0.0.1:8799/?t=0123456789abcdef0123456789abcdef", nullptr},
      {"http://example.com/?t=0123456789abcdef0123456789abcdef", nullptr},
      {"http://[::1?t=0123456789abcdef0123456789abcdef", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    FakeLaunch launch({{8799, served(c.announced)}});
    bring_up_reader(bundle_paths(), token, launch.calls());
    if (c.handed_on) {
      const std::string base = c.handed_on;
      EXPECT_EQ(launch.log, (std::vector<std::string>{
                                "spawn 8799", "register", "watch", "origin " + base + "/",
                                "direct " + base + " " + token, "page " + base + "/?t=" + token}));
    } else {
      // Neither an origin nor the direct service is given the address.
      ASSERT_EQ(launch.log.size(), 4u);
      EXPECT_TRUE(launch.log.back().starts_with("Vemo One could not start\n"));
      for (const std::string& call : launch.log) {
        EXPECT_EQ(call.find(token), std::string::npos) << call;
      }
    }
  }
}

}  // namespace
}  // namespace vemo::shell
