#pragma once
// A name resolver that never answers, for tests of what a slow or unreachable resolver does.
//
// The current test runs again in a child process with a network namespace of its own (loopback
// alone) and a mount namespace in which /etc/resolv.conf names 127.0.0.1 (and /etc/hosts, where
// the test gives one, holds its names); there the test, which finds itself in the child, keeps a
// SilentResolver. Every lookup of a name outside those hosts then waits until the resolver
// library gives up, and nothing leaves the machine.

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_udp.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vemo::test {

inline constexpr const char* kSilentResolverVariable = "VEMO_TEST_SILENT_RESOLVER";

// Whether this process is the child that run_with_silent_resolver started.
inline bool under_silent_resolver() {
  return std::getenv(kSilentResolverVariable) != nullptr;
}

// Takes queries on 127.0.0.1:53 and answers none. For the child only.
class SilentResolver {
 public:
  SilentResolver() : socket_(loopback_udp_socket(53, "the silent resolver")) {}

 private:
  OwnedFd socket_;
};

enum class ChildRun { kPassed, kFailed, kNoNamespaces };

// Runs the current test again in the child described above, for at most `limit`; its output goes
// where this process's goes.
inline ChildRun run_with_silent_resolver(std::chrono::seconds limit,
                                         std::optional<std::string> hosts = std::nullopt) {
  constexpr int kNoNamespaces = 77;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const TempDir folder;
  std::string resolv_conf = (folder.path() / "resolv.conf").string();
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\n";
  std::string hosts_file = (folder.path() / "hosts").string();
  if (hosts) std::ofstream(hosts_file) << *hosts;

  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> variables{std::string(kSilentResolverVariable) + "=1"};
  for (char** at = environ; *at; ++at)
    variables.emplace_back(*at);
  std::vector<char*> envp;
  for (std::string& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter_argument = filter;
  std::vector<char*> argv{self.data(), filter_argument.data(), nullptr};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        (hosts && ::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(kNoNamespaces);
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::memcpy(loopback.ifr_name, "lo", 3);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) ::_exit(kNoNamespaces);
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) ::_exit(kNoNamespaces);
    ::close(control);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) throw std::runtime_error("cannot start the child");

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status)) return ChildRun::kFailed;
  if (WEXITSTATUS(status) == kNoNamespaces) return ChildRun::kNoNamespaces;
  return WEXITSTATUS(status) == 0 ? ChildRun::kPassed : ChildRun::kFailed;
}

}  // namespace vemo::test
