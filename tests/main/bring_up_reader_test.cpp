#include "main/bring_up_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "main/server_output.hpp"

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

TEST(BringUpReader, StepsInOrderAndTheFailureDetailsWordForWord) {
  ReaderPaths paths;
  paths.root = "/Applications/Vemo One.app/Contents/Resources/reader";
  paths.script = paths.root / "serve_reader.py";
  paths.library = "/Users/reader/Library/Application Support/one.vemo.desktop/library.sqlite3";
  const std::string only_the_scheme =
      parse_announcement("Vemo Reader prototype: http://").value_or("no announcement");
  ASSERT_EQ(only_the_scheme, "http:");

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
      // The server is registered and watched already, so the fatal path stops it.
      {"an announced address that is no URL",
       {{8799, served(only_the_scheme)}},
       {"spawn 8799", "register", "watch", "origin http:/", "direct http: feedc0de",
        "Vemo One could not start\n"
        "the server reported http:/?t=feedc0de, which is not a URL: empty host\n\n"
        "Looked for the reader at:\n"
        "/Applications/Vemo One.app/Contents/Resources/reader/serve_reader.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLaunch launch(c.starts);
    bring_up_reader(paths, "feedc0de", launch.calls());
    EXPECT_EQ(launch.log, c.want);
  }
}

}  // namespace
}  // namespace vemo::shell
