#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

// Owns the posix_spawn attribute objects for the duration of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Sets up one standard stream of the child; for a pipe or a socket, keeps the parent's end.
int plan_stream(SpawnSetup& setup, Stdio how, int target, OwnedFd& parent_end, OwnedFd& child_end,
                int given = -1) {
  switch (how) {
    case Stdio::given:
      if (target != 0 || given < 0) return EINVAL;
      return posix_spawn_file_actions_adddup2(&setup.actions, given, target);
    case Stdio::inherit:
      return 0;
    case Stdio::null:
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
      // The child reads fd 0's pipe and writes the others.
      const bool child_reads = target == 0;
      parent_end = OwnedFd(child_reads ? ends[1] : ends[0]);
      child_end = OwnedFd(child_reads ? ends[0] : ends[1]);
      return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
    }
    case Stdio::socket: {
      if (target == 0) return EINVAL;
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
      parent_end = OwnedFd(ends[0]);
      child_end = OwnedFd(ends[1]);
      return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

Result<Child> spawn_process(const ProcessSpec& spec) {
  // An empty name would otherwise be tried against each folder of the search path itself.
  if (spec.program.empty()) return fail(error_text(ENOENT));
  SpawnSetup setup;
  OwnedFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  int rc = plan_stream(setup, spec.in, 0, parent_in, child_in, spec.in_fd);
  if (rc == 0) rc = plan_stream(setup, spec.out, 1, parent_out, child_out);
  if (rc == 0) rc = plan_stream(setup, spec.err, 2, parent_err, child_err);
  // Whatever a library left open without close-on-exec stays with us.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) return fail(error_text(rc));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  pid_t pid = -1;
  const auto start = spec.program.find('/') == std::string::npos ? posix_spawnp : posix_spawn;
  rc = start(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(error_text(rc));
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
