#pragma once
// Child processes. Every descriptor this layer opens is close-on-exec, and the child keeps only
// its standard input, output and error: it starts with the default signal dispositions and an
// empty signal mask, whatever the spawning thread had.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace vemo::rt {

// `given`: a descriptor of the caller's (ProcessSpec::in_fd), for standard input only.
// `socket`: for output, a connected pair of stream sockets in place of a pipe. Unlike a pipe's,
// this process's end cannot be opened again through /proc by another program, so nothing but the
// child and what it starts can write into it.
enum class Stdio { inherit, pipe, null, given, socket };

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nothing removes the variable
};

struct ProcessSpec {
  std::string program;            // looked up on the search path when it holds no "/"
  std::vector<std::string> args;  // after the program name
  std::vector<EnvChange> env;     // applied in order over the inherited environment
  Stdio in = Stdio::inherit;
  int in_fd = -1;  // with Stdio::given; it stays the caller's
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // it exited with this status (0 to 255)
  std::optional<int> signal;  // a signal ended it
  bool success() const { return code == 0; }
};

// An owned file descriptor, closed when destroyed.
using OwnedFd = vemo::OwnedFd;

// A started child. Not thread-safe: callers sharing one guard it. Destroying it neither kills
// nor waits for the child.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes or sockets asked for; each is handed out once (then an empty
  // fd).
  OwnedFd take_stdin();
  OwnedFd take_stdout();
  OwnedFd take_stderr();

  // Nothing while it runs. Once reaped, the status is kept and given again.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // Sends a signal; does nothing once the child has been reaped.
  Result<void> kill(int signal);
  bool reaped() const { return status_.has_value(); }

 private:
  friend Result<Child> spawn_process(const ProcessSpec& spec);
  Child(pid_t pid, OwnedFd in, OwnedFd out, OwnedFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_ = -1;
  OwnedFd in_;
  OwnedFd out_;
  OwnedFd err_;
  std::optional<ExitStatus> status_;
};

// Starts the child. The error is the system's text alone ("No such file or directory"); callers
// add their own frame, e.g. "could not start {}: {}".
Result<Child> spawn_process(const ProcessSpec& spec);

struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end with standard input from /dev/null and both output streams captured,
// blocking the calling thread. For short queries; the error is the system's text.
Result<CapturedOutput> run_and_capture(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace vemo::rt
