#include "update/exchange_as_administrator.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/text.hpp"
#include "runtime/process.hpp"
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

// The status by which the step (its DIFFERS) tells that the unpacked bundle is not what the
// manifest lists.
constexpr int kDiffers = 65;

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

Result<void> exchange_as_administrator(const std::filesystem::path& fresh,
                                       const std::filesystem::path& running,
                                       std::string_view manifest) {
  // Isolated mode: no module is looked for in the working folder or through the environment.
  // The manifest goes through a pipe only this process and the step hold, never through a file.
  auto child = rt::spawn_process({.program = kPkexec,
                                  .args = {"/usr/bin/python3", "-I", "-c",
                                           std::string(vemo_exchange_step, vemo_exchange_step_end),
                                           fresh.string(), running.string()},
                                  .in = rt::Stdio::pipe});
  if (!child) {
    return fail(subst("administrator rights could not be asked for ({})", child.error()));
  }
  send_to_step(child->take_stdin(), manifest);
  const auto status = child->wait();
  if (status && status->code == kDiffers) {
    return fail("the unpacked bundle differs from the one that was verified");
  }
  if (!status || !status->success()) {
    return fail("the exchange with administrator rights did not happen");
  }
  return {};
}

}  // namespace vemo::update
