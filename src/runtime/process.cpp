#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/open_files_limit.hpp"
#include "base/text.hpp"

extern char** environ;

namespace vemo::rt {

namespace {

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e)
    entries.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) entries.push_back(prefix + *change.value);
  }
  return entries;
}

// What the child does between its start and the exec, all made beforehand: until it execs, it
// runs on this process's memory while the rest of the process goes on, so it may not allocate or
// take a lock.
struct ChildPlan {
  struct Stream {
    int from = -1;        // a descriptor of ours that becomes it
    int null_flags = -1;  // or /dev/null, opened so
  };
  Stream streams[3];
  std::vector<char*> programs;  // the paths to try, in order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  rlimit open_files{};
  int error = 0;  // why the child could not be started, for the parent
};

// Sets up one standard stream of the child; for a pipe or a socket, keeps the parent's end.
int plan_stream(ChildPlan& plan, Stdio how, int target, OwnedFd& parent_end, OwnedFd& child_end,
                int given = -1) {
  ChildPlan::Stream& stream = plan.streams[target];
  switch (how) {
    case Stdio::given:
      if (target != 0 || given < 0) return EINVAL;
      stream.from = given;
      return 0;
    case Stdio::inherit:
      return 0;
    case Stdio::null:
      stream.null_flags = target == 0 ? O_RDONLY : O_WRONLY;
      return 0;
    case Stdio::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
      // The child reads fd 0's pipe and writes the others.
      const bool child_reads = target == 0;
      parent_end = OwnedFd(child_reads ? ends[1] : ends[0]);
      child_end = OwnedFd(child_reads ? ends[0] : ends[1]);
      stream.from = child_end.get();
      return 0;
    }
    case Stdio::socket: {
      if (target == 0) return EINVAL;
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
      parent_end = OwnedFd(ends[0]);
      child_end = OwnedFd(ends[1]);
      stream.from = child_end.get();
      return 0;
    }
  }
  return EINVAL;
}

// The program itself when its name holds a "/", else the name in each folder of the search path,
// as the shell looks it up (an empty folder is the current one).
std::vector<std::string> program_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* search = std::getenv("PATH");
  const std::string_view folders = search ? search : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (std::size_t at = 0;;) {
    const std::size_t colon = std::min(folders.find(':', at), folders.size());
    const std::string_view folder = folders.substr(at, colon - at);
    paths.push_back(folder.empty() ? program : subst("{}/{}", folder, program));
    if (colon == folders.size()) break;
    at = colon + 1;
  }
  return paths;
}

[[noreturn]] void become_child(ChildPlan& plan) {
  // Caught signals go back to their defaults at the exec by themselves; ignored ones do not.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    ::sigaction(signal, &default_action, nullptr);
  for (int target = 0; target < 3; ++target) {
    const ChildPlan::Stream& stream = plan.streams[target];
    int from = stream.from;
    if (stream.null_flags >= 0) from = ::open("/dev/null", stream.null_flags | O_CLOEXEC);
    if (from < 0 && stream.null_flags >= 0) {
      plan.error = errno;
      ::_exit(127);
    }
    if (from < 0) continue;
    // A descriptor that already has the number keeps its close-on-exec flag through dup2.
    const int moved = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
    if (moved < 0) {
      plan.error = errno;
      ::_exit(127);
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &plan.open_files);
  // Whatever a library left open without close-on-exec stays with us.
  ::closefrom(3);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As the search path is looked up: a program found but not allowed is told as such even when
  // a later folder has none.
  int error = ENOENT;
  for (char* program : plan.programs) {
    ::execve(program, plan.argv, plan.envp);
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  plan.error = error;
  ::_exit(127);
}

}  // namespace

// Started with vfork rather than posix_spawn, which cannot give the child the open-files limit
// this process was started with.
Result<Child> spawn_process(const ProcessSpec& spec) {
  // An empty name would otherwise be tried against each folder of the search path itself.
  if (spec.program.empty()) return fail(error_text(ENOENT));
  ChildPlan plan;
  OwnedFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  int rc = plan_stream(plan, spec.in, 0, parent_in, child_in, spec.in_fd);
  if (rc == 0) rc = plan_stream(plan, spec.out, 1, parent_out, child_out);
  if (rc == 0) rc = plan_stream(plan, spec.err, 2, parent_err, child_err);
  if (rc != 0) return fail(error_text(rc));

  std::vector<std::string> env = child_environment(spec.env);
  std::vector<char*> envp;
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> programs = program_paths(spec.program);
  for (auto& program : programs)
    plan.programs.push_back(program.data());
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.open_files = open_files_limit_for_children();

  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(plan);
  const int started = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) return fail(error_text(started));
  if (plan.error != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(error_text(plan.error));
  }
  return Child(pid, std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() = default;

OwnedFd Child::take_stdin() {
  return std::move(in_);
}
OwnedFd Child::take_stdout() {
  return std::move(out_);
}
OwnedFd Child::take_stderr() {
  return std::move(err_);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(error_text(errno));
  if (got == 0) return std::optional<ExitStatus>();
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(error_text(errno));
  status_ = decode(raw);
  return *status_;
}

Result<void> Child::kill(int signal) {
  // After the reap the pid may already belong to another process.
  if (status_) return {};
  if (::kill(pid_, signal) != 0) return fail(error_text(errno));
  return {};
}

Result<CapturedOutput> run_and_capture(const std::string& program,
                                       const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.in = Stdio::null;
  spec.out = Stdio::pipe;
  spec.err = Stdio::pipe;
  auto child = spawn_process(spec);
  if (!child) return fail(child.error());
  CapturedOutput captured;
  OwnedFd out = child->take_stdout();
  OwnedFd err = child->take_stderr();
  // Both streams at once, so a child that fills one pipe never stalls on the other.
  while (out || err) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out) fds[count++] = pollfd{out.get(), POLLIN, 0};
    if (err) fds[count++] = pollfd{err.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // A child blocked on a full pipe would never end: closing our ends lets it go on.
      out = OwnedFd();
      err = OwnedFd();
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      OwnedFd& stream = fds[i].fd == out.get() ? out : err;
      std::string& sink = fds[i].fd == out.get() ? captured.out : captured.err;
      char buffer[8192];
      const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stream = OwnedFd();
        continue;
      }
      sink.append(buffer, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  captured.status = *status;
  return captured;
}

}  // namespace vemo::rt
