#include "update/exchange_as_administrator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "update/bundle_manifest.hpp"
#include "update_step_file.hpp"  // generated: where the step's source lies

// The step is pulled in whole at build time: it runs as root, so it must come from this program's
// own memory, never from a file the user could change. It travels as one argument, which the
// system bounds to 128 KiB.
asm(R"(
  .pushsection .rodata.vemo_exchange_step, "a"
  .globl vemo_exchange_step
  .hidden vemo_exchange_step
vemo_exchange_step:
  .incbin ")" VEMO_EXCHANGE_STEP_FILE R"("
  .globl vemo_exchange_step_end
  .hidden vemo_exchange_step_end
vemo_exchange_step_end:
  .if vemo_exchange_step_end - vemo_exchange_step >= 128 * 1024
  .error "the step with administrator rights must stay below 128 KiB"
  .endif
  .popsection
)");

extern "C" {
extern const char vemo_exchange_step[];
extern const char vemo_exchange_step_end[];
}

namespace vemo::update {

namespace {

// By its full path: a program named pkexec in a folder of the user's PATH would otherwise run
// instead, as the user, with the step's arguments in hand.
constexpr const char* kPkexec = "/usr/bin/pkexec";

// The statuses by which the step tells, with the reason on its last line: the unpacked bundle is
// not what the manifest lists (DIFFERS), the step would not go on (REFUSED), the unpacked bundle
// could not be read (UNREADABLE), the new bundle is in place but something of the old one or of
// an earlier run stays (OLD_KEPT), the system failed it (FAILED), the disk has no room for the
// new bundle (NO_ROOM).
constexpr int kDiffers = 65;
constexpr int kRefused = 66;
constexpr int kUnreadable = 67;
constexpr int kOldKept = 68;
constexpr int kFailed = 69;
constexpr int kNoRoom = 70;
// pkexec's own, before the step begins: the prompt was dismissed; not authorised, or no
// authentication agent to ask (or the interpreter could not be run, which pkexec tells alike).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

// What is kept of what the step and pkexec write: the last lines, from the last few KiB.
constexpr std::size_t kTailBytes = 8192;
constexpr std::size_t kTailLines = 20;

// The last lines of what was written, within the bound; a line cut by it is dropped.
class Tail {
 public:
  void add(std::string_view bytes) {
    tail_ += bytes;
    if (tail_.size() > 2 * kTailBytes) cut();
  }

  std::vector<std::string> lines() {
    if (tail_.size() > kTailBytes) cut();
    std::vector<std::string> lines;
    std::string_view rest = tail_;
    if (cut_) {
      const auto end = rest.find('\n');
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    while (!rest.empty()) {
      const auto end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(rest.size(), end + 1));
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
      if (!line.empty()) lines.push_back(loggable_text(line));
    }
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    return lines;
  }

 private:
  void cut() {
    tail_.erase(0, tail_.size() - kTailBytes);
    cut_ = true;
  }
  std::string tail_;
  bool cut_ = false;
};

// How often the wait looks whether the step has ended, where the system cannot tell at once.
constexpr int kLookEveryMs = 200;

// What the step and pkexec write: whether the step's word that it began came first, and the last
// lines after it (all of them when it did not come).
class StepOutput {
 public:
  void add(std::string_view bytes) {
    if (state_ == State::first_line) {
      const auto end = bytes.find('\n');
      first_ += bytes.substr(0, end);
      if (end == std::string_view::npos) {
        if (first_.size() > kStepBegun.size()) not_begun();
        return;
      }
      bytes.remove_prefix(end + 1);
      if (first_ == kStepBegun) {
        state_ = State::begun;
        first_.clear();
      } else {
        first_ += '\n';
        not_begun();
      }
    }
    tail_.add(bytes);
  }

  bool begun() const { return state_ == State::begun; }

  std::vector<std::string> lines() {
    if (state_ == State::first_line) not_begun();
    return tail_.lines();
  }

 private:
  enum class State { first_line, begun, not_begun };
  void not_begun() {
    state_ = State::not_begun;
    tail_.add(first_);
    first_.clear();
  }
  State state_ = State::first_line;
  std::string first_;
  Tail tail_;
};

struct Ended {
  Result<rt::ExitStatus> status;
  bool begun = false;
  std::vector<std::string> lines;
};

// Reads what the step writes until the step has ended: its end, not its output's, ends the wait,
// however much arrives or however long the output stays open. What is there to read at its end is
// still read, up to a bound; nothing after it is waited for.
Ended wait_for_step(rt::Child& child, const OwnedFd& from) {
  StepOutput output;
  // Readable once the step has ended; where the system has none, the wait looks every 200 ms.
  const OwnedFd end(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  bool open = true;
  char buffer[4096];
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return {fail(ended.error()), output.begun(), output.lines()};
    if (*ended) break;
    pollfd ready[2] = {{open ? from.get() : -1, POLLIN, 0}, {end.get(), POLLIN, 0}};
    const int n = ::poll(ready, end ? 2 : 1, kLookEveryMs);
    if (n < 0 && errno != EINTR) return {child.wait(), output.begun(), output.lines()};
    if (n <= 0 || ready[0].revents == 0) continue;
    const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      continue;
    }
    output.add(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  for (std::size_t after_end = 0; open && after_end <= 2 * kTailBytes;) {
    pollfd ready{from.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    after_end += static_cast<std::size_t>(got);
  }
  return {child.wait(), output.begun(), output.lines()};
}

Result<InPlace> outcome(const Ended& ended) {
  constexpr std::string_view kStepFailed = "the step with administrator rights failed ({})";
  const std::string reason = ended.lines.empty() ? "no reason given" : ended.lines.back();
  if (!ended.status) return fail(subst(kStepFailed, ended.status.error()));
  if (ended.status->signal) {
    return fail(subst(kStepFailed, subst("ended by signal {}", *ended.status->signal)));
  }
  const int code = *ended.status->code;
  // Until the step says it began, the status is pkexec's, whatever it is.
  if (!ended.begun) {
    switch (code) {
      case kDismissed:
        return fail("administrator rights were not given (the request was dismissed)");
      case kNotAuthorised:
        return fail(
            "administrator rights were not given (not authorised, or no authentication agent)");
      default:
        return fail(subst("the administrator step could not be started (status {})", code));
    }
  }
  switch (code) {
    case 0:
      return InPlace{};
    case kDiffers:
      return fail("the unpacked bundle differs from the one that was verified");
    case kRefused:
      return fail(subst("the step with administrator rights refused the exchange ({})", reason));
    case kUnreadable:
      return fail(subst(
          "the step with administrator rights could not read the unpacked bundle ({})", reason));
    case kOldKept:
      return InPlace{.old_bundle_kept = reason};
    case kFailed:
      return fail(subst(kStepFailed, reason));
    case kNoRoom:
      return fail(reason);
    default:
      return fail(subst(kStepFailed, subst("exit status {}", code)));
  }
}

// The manifest in a memfd sealed against every change, read from its start. Another program of
// the user's can still open it through /proc and read it, but no longer change it; the digest in
// the step's arguments is what the step trusts. Nothing where the system cannot seal, or where
// someone held the memfd open for writing before the seal.
std::optional<OwnedFd> sealed_manifest(std::string_view manifest) {
  OwnedFd fd(::memfd_create("vemo-one-manifest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::nullopt;
  while (!manifest.empty()) {
    const ssize_t n = ::write(fd.get(), manifest.data(), manifest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    manifest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return std::nullopt;
  }
  return fd;
}

// The step may end before it has read everything (a dismissed prompt): its status then tells
// what happened, so a closed pipe is no failure here and must not end this process by SIGPIPE.
void send_to_step(const OwnedFd& to, std::string_view bytes) {
  sigset_t pipe_signal, previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  while (!bytes.empty()) {
    const ssize_t n = ::write(to.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
      }
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

Result<InPlace> exchange_as_administrator(const std::filesystem::path& fresh,
                                          const std::filesystem::path& running,
                                          std::string_view manifest, const StepLines& lines) {
  // Once pkexec runs, its arguments are out of reach of the user's other programs: they name the
  // one manifest the step may take, by its length and SHA-256.
  ContentHash digest;
  digest.add(manifest);
  auto sealed = sealed_manifest(manifest);
  // Isolated mode, without the site folders: no module or start-up file is looked for in the
  // working folder, through the environment or where a group of users may write.
  auto child = rt::spawn_process(
      {.program = kPkexec,
       .args = {"/usr/bin/python3", "-IS", "-c",
                std::string(vemo_exchange_step, vemo_exchange_step_end), fresh.string(),
                running.string(), std::to_string(manifest.size()), digest.hex()},
       .in = sealed ? rt::Stdio::given : rt::Stdio::pipe,
       .in_fd = sealed ? sealed->get() : -1,
       .out = rt::Stdio::null,
       // What is shown and logged as the step's reason must be the step's alone.
       .err = rt::Stdio::socket});
  if (!child) {
    return fail(subst("administrator rights could not be asked for ({})", child.error()));
  }
  // The step holds its own copy now.
  const bool through_pipe = !sealed;
  sealed.reset();
  if (through_pipe) send_to_step(child->take_stdin(), manifest);
  const auto ended = wait_for_step(*child, child->take_stderr());
  if (lines) {
    for (const auto& line : ended.lines)
      lines(line);
  }
  return outcome(ended);
}

}  // namespace vemo::update
