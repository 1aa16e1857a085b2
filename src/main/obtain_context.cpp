#include "main/obtain_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace vemo::shell {

config::Context obtain_context(std::function<config::Context()> build, std::size_t stack_size) {
  // The thread name says what it makes; debuggers show at most 15 bytes of it.
  auto built =
      run_and_join(std::move(build), ThreadOptions{stack_size, "vemo-fw-generated-context-thread"});
  if (!built) panic("unable to create thread with 8MiB stack: " + built.error());
  if (!*built) {
    std::fputs("the generated vemo-fw Context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
  return std::move(**built);
}

}  // namespace vemo::shell
