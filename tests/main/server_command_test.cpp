/*
 * Tests the command line and the environment the shell builds for the reader server.
 * server_arguments puts the script, library, port, parent pid, token and public flag at fixed
 * positions. server_environment returns ordered name-value changes whose entries depend on which
 * variables are set in the shell's own environment. ScopedEnv sets or unsets variables for one
 * scope, so each case starts from a known environment.
 */
#include "main/server_command.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "main/built_in_values.hpp"
#include "support/scoped_env.hpp"

namespace vemo::shell {
namespace {

using test::ScopedEnv;
using testing::ElementsAre;
using testing::Pair;

// Fixed paths shared by the tests; nothing needs to exist on disk, since only argument and
// environment text is built from them.
ReaderPaths some_paths() {
  ReaderPaths paths;
  paths.root = "/R/reader";
  paths.script = "/R/reader/serve_reader.py";
  paths.library = "/D/library.sqlite3";
  return paths;
}

TEST(ServerArguments, FollowTheFixedPositions) {
  ScopedEnv env;
  env.set("VEMO_PUBLIC", "0");  // the built-in flag keeps public mode on
  // The interpreter flag -u comes first, then script and library, and the parent pid is the pid of
  // this calling process.
  EXPECT_THAT(
      server_arguments(some_paths(), 8799, "0123abcd"),
      ElementsAre("-u", "/R/reader/serve_reader.py", "/D/library.sqlite3", "--port", "8799",
                  "--parent-pid", std::to_string(::getpid()), "--token", "0123abcd", "--public"));
  // Port 0 is passed through as the text "0" at index 4, not dropped or replaced.
  EXPECT_EQ(server_arguments(some_paths(), 0, "t")[4], "0");
}

TEST(ServerEnvironment, SetsTheFixedVariablesInOrder) {
  // Each case fixes the account and models variables, where nullopt unsets and an empty string
  // sets empty, plus the proof key, and lists the full expected changes in order, so an added,
  // dropped or reordered entry fails.
  const struct {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> models;
    std::string proof_key;
    EnvironmentChanges want;
  } cases[] = {
      {"no account address in the environment",
       std::nullopt,
       "https://m1.test",
       "k64",
       {{"PYTHONPATH", "/R/reader"},
        {"VEMO_APP_VERSION", "0.7.2"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"VEMO_ACCOUNT_URL", std::string(kAccountServerAddress)},
        {"VEMO_SHELL_PROOF_KEY", "k64"},
        {"VEMO_COLLECTION_URL", "https://c.test/catalogue.json"},
        {"VEMO_MODELS_URL", "https://m1.test"},
        {"VEMO_SENTRY_DSN", "https://key@r.test/1"}}},
      {"account set but empty is inherited, models empty is passed empty, no proof key",
       "",
       "",
       "",
       {{"PYTHONPATH", "/R/reader"},
        {"VEMO_APP_VERSION", "0.7.2"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"VEMO_COLLECTION_URL", "https://c.test/catalogue.json"},
        {"VEMO_MODELS_URL", ""},
        {"VEMO_SENTRY_DSN", "https://key@r.test/1"}}},
      {"account of the shell's own",
       "https://accounts.test",
       "https://m.test",
       "k",
       {{"PYTHONPATH", "/R/reader"},
        {"VEMO_APP_VERSION", "0.7.2"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"VEMO_SHELL_PROOF_KEY", "k"},
        {"VEMO_COLLECTION_URL", "https://c.test/catalogue.json"},
        {"VEMO_MODELS_URL", "https://m.test"},
        {"VEMO_SENTRY_DSN", "https://key@r.test/1"}}},
  };
  // With the account variable unset, the built-in account address is passed; once set, even to
  // empty, no entry is written, so the child inherits it. The proof key entry appears only for a
  // non-empty key, and the models variable is passed even when empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScopedEnv per case restores the variables when the iteration ends, so one case's
    // settings do not leak into the next.
    ScopedEnv env;
    env.set("VEMO_ACCOUNT_URL", c.account)
        .set("VEMO_MODELS_URL", c.models)
        .set("VEMO_COLLECTION_URL", "https://c.test/catalogue.json")
        .set("VEMO_SENTRY_DSN", "https://key@r.test/1");
    EXPECT_EQ(server_environment(some_paths(), "0.7.2", c.proof_key), c.want);
  }
}

TEST(ServerEnvironment, UnsetAddressesTakeTheirBuiltInDefaults) {
  ScopedEnv env;
  env.set("VEMO_COLLECTION_URL", std::nullopt)
      .set("VEMO_MODELS_URL", std::nullopt)
      .set("VEMO_SENTRY_DSN", std::nullopt);
  // With the three address variables unset, server_environment still emits each of them with a
  // built-in https address; only the scheme is checked, not the exact value.
  const auto changes = server_environment(some_paths(), "1.0.0", "");
  for (const char* name : {"VEMO_COLLECTION_URL", "VEMO_MODELS_URL", "VEMO_SENTRY_DSN"}) {
    SCOPED_TRACE(name);
    // Found by name rather than by position, since the order of entries is covered by the test
    // above.
    const auto found = std::find_if(changes.begin(), changes.end(),
                                    [&](const auto& change) { return change.first == name; });
    ASSERT_NE(found, changes.end());
    EXPECT_THAT(found->second, testing::StartsWith("https://"));
  }
}

}  // namespace
}  // namespace vemo::shell
