#include "main/terminate_server.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

namespace vemo::shell {

namespace {

constexpr auto kGrace = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(100);

}  // namespace

void terminate_server(rt::Child& child) {
  // The server may have its own handler for the "kill" program's polite request.
  rt::ProcessSpec kill_spec;
  kill_spec.program = "kill";
  kill_spec.args = {"-TERM", std::to_string(child.pid())};
  if (auto killer = rt::spawn_process(kill_spec)) (void)killer->wait();

  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    if (!status) break;
    if (*status) return;
    std::this_thread::sleep_for(kPoll);
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

}  // namespace vemo::shell
