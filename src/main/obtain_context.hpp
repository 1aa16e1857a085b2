#pragma once
// Building the compiled-in context on a thread of its own, the way start-up needs it.

#include <functional>

#include "config/context.hpp"

namespace vemo::shell {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs build on a new thread with the given stack and returns its context. When the thread cannot
// be created this panics with "unable to create thread with 8MiB stack" and the system's error.
// When build panics (its hook has already printed the panic), this writes
// "the generated vemo-fw Context panicked during creation\n" to standard error and ends the
// process with status 101.
config::Context obtain_context(std::function<config::Context()> build,
                               std::size_t stack_size = kContextStackSize);

}  // namespace vemo::shell
