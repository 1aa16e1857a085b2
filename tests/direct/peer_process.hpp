#pragma once
// The remote reader of webrtc/offering_peer.cpp in a child process, driven line by line, which a
// test can stop without a word: it then neither sends nor answers anything, as a reader whose
// computer froze or left the network.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/process.hpp"
#include "support/ok.hpp"

namespace vemo::direct::test {

class PeerProcess {
 public:
  PeerProcess()
      // It dies with the test process even when a crash skips the destructor: a stopped orphan
      // would keep the test runner's output pipe open and hang the whole run.
      : child_(vemo::test::ok(rt::spawn_process({
            .program = "setpriv",
            .args = {"--pdeathsig", "KILL", program()},
            .in = rt::Stdio::pipe,
            .out = rt::Stdio::pipe,
        }))),
        in_(child_.take_stdin()),
        out_(child_.take_stdout()) {}

  ~PeerProcess() {
    child_.kill(SIGKILL);
    child_.wait();
  }

  // The next line it writes, or an exception when none comes in time.
  nlohmann::json next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{.fd = out_.get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the peer process said nothing in time");
      char bytes[4096];
      const ssize_t got = ::read(out_.get(), bytes, sizeof bytes);
      if (got <= 0) throw std::runtime_error("the peer process ended");
      buffer_.append(bytes, static_cast<std::size_t>(got));
    }
  }

  void tell(const nlohmann::json& order) {
    const std::string line = order.dump() + "\n";
    if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the peer process takes nothing");
  }

  // Stops it where it stands: it closes nothing and answers nothing from now on.
  void stop() { vemo::test::ok(child_.kill(SIGSTOP)); }

 private:
  static std::string program() {
    const char* build = std::getenv("VEMO_BINARY_DIR");
    if (build == nullptr) throw std::runtime_error("VEMO_BINARY_DIR is not set");
    return std::string(build) + "/tests/direct/vemo_test_offering_peer";
  }

  rt::Child child_;
  OwnedFd in_;
  OwnedFd out_;
  std::string buffer_;
};

}  // namespace vemo::direct::test
