#pragma once
// Starts a Python stand-in server from tests/support and learns its port from the first line it
// prints ("port N"). The server is ended (by its process id) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/source_file.hpp"

extern char** environ;

namespace vemo::test {

// A file of tests/support in the source tree (VEMO_SOURCE_DIR is set by the test runner).
inline std::string support_file(const std::string& name) {
  return source_path("tests/support/" + name);
}

class StandInServer {
 public:
  StandInServer(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The server dies with the test process even when a crash skips the destructor; an orphan
    // would keep the test runner's output pipe open and hang the whole run.
    std::vector<std::string> argv_text = {"setpriv", "--pdeathsig", "KILL",
                                          "python3", "-u",          support_file(script)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start the stand-in " + script);
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(fds[0]);
    if (line.rfind("port ", 0) != 0) {
      stop();
      throw std::runtime_error("stand-in " + script + " did not announce a port: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~StandInServer() { stop(); }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vemo::test
