#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "main/terminate_server.hpp"

namespace vemo::shell {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TerminateServer, AChildThatIgnoresSigtermIsKilledAfterFifteenSeconds) {
  // The shell ignores TERM before it replaces itself; ignored signals stay ignored across exec.
  auto child =
      rt::spawn_process({.program = "/bin/sh", .args = {"-c", "trap '' TERM; exec sleep 60"}});
  ASSERT_TRUE(child) << child.error();
  // Wait until the child ignores TERM, as its SigIgn mask in /proc says.
  const auto status_file = "/proc/" + std::to_string(child->pid()) + "/status";
  bool ignoring = false;
  for (int i = 0; i < 200 && !ignoring; ++i) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) == 0) {
        ignoring = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
      }
    }
    if (!ignoring) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ignoring);
  const auto begun = Clock::now();
  terminate_server(*child);
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(20));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

}  // namespace
}  // namespace vemo::shell
