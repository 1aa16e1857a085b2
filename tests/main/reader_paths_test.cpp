/*
 * Tests how the shell finds the reader. reader_paths_for maps an optional root, an optional
 * library and the executable path to a ReaderPaths; find_reader_paths does the same from the
 * environment; interpreter_candidates lists the Python interpreters in the order to try them;
 * make_server_token makes the server's token. Table rows give each mix of inputs with the full
 * expected result.
 */
#include "main/reader_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "main/interpreter_candidates.hpp"
#include "main/server_token.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;
using Text = std::optional<std::string>;

// root and library are the optional texts passed to reader_paths_for; want holds all five expected
// fields.
struct PathsCase {
  const char* name;
  Text root;
  Text library;
  std::optional<fs::path> executable;
  ReaderPaths want;
};

TEST(ReaderPaths, FollowTheEnvironmentOrTheBundle) {
  // Without a root, the reader folder is the executable's grandparent plus Resources/reader:
  // "/Apps/Vemo One.app/Contents/MacOS/vemo-one" gives "/Apps/Vemo
  // One.app/Contents/Resources/reader". At "/vemo-one" the grandparent is still "/", and a bare
  // name or no path leaves it relative. A root moves the script under scripts/ and the default
  // library under out/; a named library replaces only the library path and sets library_from_env.
  const PathsCase cases[] = {
      {"bundle",
       {},
       {},
       fs::path("/Apps/Vemo One.app/Contents/MacOS/vemo-one"),
       {"/Apps/Vemo One.app/Contents/Resources/reader",
        "/Apps/Vemo One.app/Contents/Resources/reader/serve_reader.py",
        "/Apps/Vemo One.app/Contents/Resources/reader/library.sqlite3", true, false}},
      {"executable at the root",
       {},
       {},
       fs::path("/vemo-one"),
       {"/Resources/reader", "/Resources/reader/serve_reader.py",
        "/Resources/reader/library.sqlite3", true, false}},
      {"bare executable name",
       {},
       {},
       fs::path("vemo-one"),
       {"Resources/reader", "Resources/reader/serve_reader.py", "Resources/reader/library.sqlite3",
        true, false}},
      {"no executable path",
       {},
       {},
       std::nullopt,
       {"Resources/reader", "Resources/reader/serve_reader.py", "Resources/reader/library.sqlite3",
        true, false}},
      {"root alone",
       "/src/reader",
       {},
       fs::path("/x/MacOS/vemo-one"),
       {"/src/reader", "/src/reader/scripts/serve_reader.py",
        "/src/reader/out/reader/corpus169/library.sqlite3", false, false}},
      {"root and library",
       "/src/reader",
       "/data/mine.sqlite3",
       fs::path("/x/MacOS/vemo-one"),
       {"/src/reader", "/src/reader/scripts/serve_reader.py", "/data/mine.sqlite3", false, true}},
      // The named library is opened where it is, never the bundle's starter in place.
      {"library alone",
       {},
       "/data/mine.sqlite3",
       fs::path("/A.app/Contents/MacOS/vemo-one"),
       {"/A.app/Contents/Resources/reader", "/A.app/Contents/Resources/reader/serve_reader.py",
        "/data/mine.sqlite3", true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = reader_paths_for(c.root, c.library, c.executable);
    EXPECT_EQ(got.root, c.want.root);
    EXPECT_EQ(got.script, c.want.script);
    EXPECT_EQ(got.library, c.want.library);
    EXPECT_EQ(got.from_resources, c.want.from_resources);
    EXPECT_EQ(got.library_from_env, c.want.library_from_env);
  }
}

TEST(ReaderPaths, IgnoreVariablesThatAreNotUtf8) {
  test::ScopedEnv env;
  // Each value holds a byte that is not valid UTF-8, so both must be treated as unset.
  env.set("VEMO_READER_ROOT", "/src/\xff").set("VEMO_READER_LIBRARY", "/lib/\xfe.sqlite3");
  const auto paths = find_reader_paths();
  EXPECT_TRUE(paths.from_resources);
  EXPECT_FALSE(paths.library_from_env);
  // This test executable's own folder stands in for Contents/MacOS.
  const auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(paths.root, self.parent_path().parent_path() / "Resources" / "reader");
}

TEST(InterpreterCandidates, BundleFirstThenTheSystemPlaces) {
  const auto bundle = reader_paths_for({}, {}, fs::path("/A.app/Contents/MacOS/vemo-one"));
  // The bundle's own python under Resources/python/bin comes first, then three absolute system
  // paths, then the bare name; a named root drops the bundle's entry.
  EXPECT_THAT(interpreter_candidates(bundle, std::nullopt),
              testing::ElementsAre("/A.app/Contents/Resources/python/bin/python3",
                                   "/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                                   "/usr/bin/python3", "python3"));
  const auto named = reader_paths_for("/src/reader", {}, std::nullopt);
  EXPECT_THAT(interpreter_candidates(named, std::nullopt),
              testing::ElementsAre("/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                                   "/usr/bin/python3", "python3"));
}

TEST(InterpreterCandidates, VemoReaderPythonAloneEvenWhenEmpty) {
  const auto bundle = reader_paths_for({}, {}, fs::path("/A.app/Contents/MacOS/vemo-one"));
  // A VEMO_READER_PYTHON value is used alone, even when empty; a non-UTF-8 value counts as unset
  // and gives the full default list.
  const struct {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  } cases[] = {
      {"/opt/py/bin/python3.12", {"/opt/py/bin/python3.12"}},
      {"", {""}},
      {"\xff",
       {"/A.app/Contents/Resources/python/bin/python3", "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3", "/usr/bin/python3", "python3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const test::ScopedEnv env("VEMO_READER_PYTHON", c.value);
    EXPECT_EQ(interpreter_candidates(bundle), c.want);
  }
}

TEST(ServerToken, ThirtyTwoHexDigitsOrDecimalFallback) {
  test::TempDir dir;
  // The default source must give 32 lower-case hex digits, and two calls must differ.
  const std::string random = make_server_token();
  ASSERT_EQ(random.size(), 32u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << random;
  EXPECT_NE(make_server_token(), random);

  const auto known = dir.path() / "known";
  // Six raw bytes and ten ASCII digits make the 16 bytes read, so the digits '0' to '9' appear as
  // 30 to 39.
  std::ofstream(known) << std::string("\x00\x01\x0f\x10\xab\xff", 6) << "0123456789";
  EXPECT_EQ(make_server_token(known.c_str()), "00010f10abff30313233343536373839");

  const auto short_source = dir.path() / "short";
  std::ofstream(short_source) << "fifteen bytes!!";  // one byte short
  // A source under 16 bytes or missing switches to a decimal token, over 19 digits long, that
  // contains the process id.
  for (const auto& source : {short_source, dir.path() / "missing"}) {
    const std::string token = make_server_token(source.c_str());
    EXPECT_GT(token.size(), 19u) << token;  // at least the wall clock's nanoseconds
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    EXPECT_NE(token.find(std::to_string(::getpid())), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace vemo::shell
