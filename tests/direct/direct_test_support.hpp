#pragma once
// What the direct tests share: a HOME of their own with its direct.log, the account-server
// stand-in driven through its control routes, and requests from the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "direct/direct_log.hpp"
#include "runtime/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"

namespace vemo::direct::test {

using namespace std::chrono_literals;

// Drives one task from the test thread with a generous outer bound.
template <class T>
T run(rt::Task<T> task, rt::Clock::duration bound = 60s) {
  auto outcome = rt::block_on(std::move(task), bound);
  if (!outcome) throw std::runtime_error("the test's own deadline passed");
  return std::move(*outcome);
}

// Waits on the test thread, in short steps; false when the condition did not come in time.
template <class F>
bool eventually(F condition, rt::Clock::duration limit = 60s) {
  const auto deadline = rt::Clock::now() + limit;
  while (!condition()) {
    if (rt::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline rt::HttpClient new_client() {
  auto client = rt::HttpClient::make();
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

inline nlohmann::json request_json(const std::string& method, const std::string& url,
                                   const nlohmann::json& body = nullptr,
                                   rt::HttpHeaders headers = {}) {
  rt::HttpRequest request{.method = method,
                          .url = url,
                          .headers = std::move(headers),
                          .body = body.is_null() ? "" : body.dump(),
                          .timeout = std::chrono::seconds(10)};
  auto response = run(new_client().send(std::move(request)));
  if (!response) throw std::runtime_error(url + ": " + response.error());
  return nlohmann::json::parse(response->body, nullptr, false);
}

// HOME pointed at a fresh folder for the test's lifetime; direct.log lives under it.
class DirectHome {
 public:
  DirectHome() : env_("HOME", dir_.path().string()) {}
  std::filesystem::path log_path() const {
    return dir_.path() / "Library/Application Support/Vemo/direct.log";
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  // The messages of direct.log, each line without its leading "{seconds} ".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string text = read_whole_file(log_path(), 1 << 20).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      start = end + 1;
    }
    return out;
  }

  // The messages after the last line equal to `marker`.
  std::vector<std::string> messages_after(const std::string& marker) const {
    auto all = messages();
    std::vector<std::string> out;
    for (auto& m : all) {
      if (m == marker) {
        out.clear();
      } else {
        out.push_back(std::move(m));
      }
    }
    return out;
  }

  // Waits until the log holds `count` messages (or more), up to `bound`.
  std::vector<std::string> wait_for_count(std::size_t count, rt::Clock::duration bound) const {
    const auto deadline = rt::Clock::now() + bound;
    auto now = messages();
    while (now.size() < count && rt::Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = messages();
    }
    return now;
  }

 private:
  vemo::test::TempDir dir_;
  vemo::test::ScopedEnv env_;
};

// Every case starts the de-duplicating memory from a text of its own, so earlier cases of the
// process cannot hide a status line.
inline std::string fresh_marker(const std::string& name) {
  const std::string marker = "-- case " + name;
  direct_log_changed(marker);
  return marker;
}

class AccountServer {
 public:
  AccountServer() : server_("account_server.py", {}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  nlohmann::json control(const std::string& what, const nlohmann::json& body = nullptr) {
    return request_json(body.is_null() ? "GET" : "POST", url() + "/control/" + what, body);
  }
  // Every later request to `path` gets this reply.
  void route(const std::string& path, nlohmann::json reply) {
    reply["path"] = path;
    control("route", reply);
  }
  nlohmann::json requests() { return control("requests"); }

 private:
  vemo::test::StandInServer server_;
};

// The reading-routes stand-in (tests/support/reading_routes.py): the reading server a remote
// reader's requests reach, with its sharing switch and the requests it saw.
inline constexpr const char* kReadingServerToken = "reader-secret";

class ReadingServer {
 public:
  explicit ReadingServer(const std::string& accounts = "http://accounts",
                         const std::string& mac_token = "t")
      : server_("reading_routes.py", {kReadingServerToken, accounts, "d-1", mac_token}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void stop_sharing() { request_json("POST", url() + "/control/sharing", {{"sharing", false}}); }
  // Every later /api/direct is answered only this long after it is asked.
  void delay_direct(double seconds) {
    request_json("POST", url() + "/control/direct_delay", {{"seconds", seconds}});
  }
  nlohmann::json requests() { return request_json("GET", url() + "/control/requests"); }
  // How many answers of the large-file routes are being written at this moment.
  std::size_t answering() {
    return request_json("GET", url() + "/control/answering").get<std::size_t>();
  }
  // The bytes each of those answers has handed to its connection so far, largest first.
  std::vector<std::size_t> written() {
    return request_json("GET", url() + "/control/written").get<std::vector<std::size_t>>();
  }
  // How many requests of the held route are held now, and the most held at once so far.
  struct Held {
    std::size_t now = 0;
    std::size_t most = 0;
  };
  Held held() {
    const nlohmann::json counts = request_json("GET", url() + "/control/held");
    return {counts["now"].get<std::size_t>(), counts["most"].get<std::size_t>()};
  }
  // Every held request is answered, now and from now on.
  void let_go() { request_json("POST", url() + "/control/let_go", nlohmann::json::object()); }

 private:
  vemo::test::StandInServer server_;
};

}  // namespace vemo::direct::test
