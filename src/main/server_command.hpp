#pragma once
// What the reading server is started with, after the interpreter: its arguments and the
// variables the shell sets for it (the rest of the shell's environment is inherited).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "main/reader_paths.hpp"

namespace vemo::shell {

using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

// "-u", the script, the library, "--port", the port, "--parent-pid", the shell's process id,
// "--token", the token, and "--public" in public mode.
std::vector<std::string> server_arguments(const ReaderPaths& paths, std::uint16_t port,
                                          const std::string& token);

// PYTHONPATH, VEMO_APP_VERSION, PYTHONDONTWRITEBYTECODE, then VEMO_ACCOUNT_URL only when the
// shell has none at all, VEMO_SHELL_PROOF_KEY only when the key is not empty, and the three
// configurable addresses when they have a value, in that order.
EnvironmentChanges server_environment(const ReaderPaths& paths, const std::string& version,
                                      const std::string& proof_key);

}  // namespace vemo::shell
