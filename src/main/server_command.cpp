/*
 * Builds the reading server's command line and the environment variables the shell adds for it.
 * spawn_reader_server passes both unchanged to every interpreter candidate, so each attempt gets
 * the same arguments and variables. The arguments come in a fixed order. The environment always
 * has three entries, and the others are appended only when their conditions hold.
 */
#include "main/server_command.hpp"

#include <unistd.h>

#include "main/built_in_values.hpp"
#include "main/reader_env.hpp"

namespace vemo::shell {

std::vector<std::string> server_arguments(const ReaderPaths& paths, std::uint16_t port,
                                          const std::string& token) {
  std::vector<std::string> arguments = {"-u",
                                        paths.script.string(),
                                        paths.library.string(),
                                        "--port",
                                        std::to_string(port),
                                        "--parent-pid",
                                        std::to_string(::getpid()),
                                        "--token",
                                        token};
  if (is_public()) arguments.emplace_back("--public");
  return arguments;
}

EnvironmentChanges server_environment(const ReaderPaths& paths, const std::string& version,
                                      const std::string& proof_key) {
  EnvironmentChanges changes = {
      {"PYTHONPATH", paths.root.string()},
      {"VEMO_APP_VERSION", version},
      {"PYTHONDONTWRITEBYTECODE", "1"},
  };
  // A VEMO_ACCOUNT_URL of the shell's own, even an empty one, reaches the server by inheritance.
  if (!env_is_set("VEMO_ACCOUNT_URL")) {
    changes.emplace_back("VEMO_ACCOUNT_URL", std::string(kAccountServerAddress));
  }
  // An empty key, which ShellProofKey gives when the random source fails, leaves
  // VEMO_SHELL_PROOF_KEY out instead of passing an empty value.
  if (!proof_key.empty()) changes.emplace_back("VEMO_SHELL_PROOF_KEY", proof_key);
  for (const char* name : {"VEMO_COLLECTION_URL", "VEMO_MODELS_URL", "VEMO_SENTRY_DSN"}) {
    // The three names are appended in this order, each only when env_or_default yields a value for
    // it.
    if (auto value = env_or_default(name)) changes.emplace_back(name, std::move(*value));
  }
  return changes;
}

}  // namespace vemo::shell
