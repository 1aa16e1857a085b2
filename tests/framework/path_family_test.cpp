// The "path" family: lexical path operations and the base folders the per-user folders give.

#include <gtest/gtest.h>

#include "framework/fake_backend.hpp"
#include "framework/internal/dispatcher.hpp"
#include "framework/internal/path_ops.hpp"
#include "framework/paths.hpp"
#include "support/scoped_env.hpp"

namespace vemo::fw {
namespace {

using nlohmann::json;

// These are purely lexical operations on strings. Each expectation is a worked example of
// collapsing ".", "..", repeated slashes and trailing slashes.
TEST(PathOps, Lexical) {
  EXPECT_EQ(detail::normalize_path("a/./b/../c//d"), "a/c/d");
  // A ".." above the root stays at the root, so "/a/../../b" gives "/b".
  EXPECT_EQ(detail::normalize_path("/a/../../b"), "/b");
  // An empty path and a path that cancels out completely both normalize to ".".
  EXPECT_EQ(detail::normalize_path(""), ".");
  EXPECT_EQ(detail::normalize_path("a/.."), ".");
  // Empty segments are skipped, and an absolute segment starts over. That is why "/etc" drops the
  // leading "a".
  EXPECT_EQ(detail::join_paths({"a", "", "b/../c", "d.txt"}), "a/c/d.txt");
  EXPECT_EQ(detail::join_paths({"a", "/etc", "x"}), "/etc/x");
  // Resolving starts from the given base: "/home/u" plus "x" plus "../y/" gives "/home/u/y". An
  // absolute first segment replaces the base, and no segments give the base itself.
  EXPECT_EQ(detail::resolve_paths({"x", "../y/"}, "/home/u"), "/home/u/y");
  EXPECT_EQ(detail::resolve_paths({"/abs", "z"}, "/home/u"), "/abs/z");
  EXPECT_EQ(detail::resolve_paths({}, "/home/u"), "/home/u");

  EXPECT_EQ(detail::path_dirname("/a/b/c.txt").value(), "/a/b");
  // A trailing slash is ignored, so the parent of "/a/b/" is "/a". The root and a bare file name
  // have no parent.
  EXPECT_EQ(detail::path_dirname("/a/b/").value(), "/a");
  EXPECT_EQ(detail::path_dirname("/").error(), "could not find the parent of /");
  EXPECT_EQ(detail::path_dirname("file").error(), "could not find the parent of file");

  EXPECT_EQ(detail::path_extname("/a/book.epub").value(), "epub");
  // Only the last extension counts. A leading dot, as in ".hidden", is not an extension.
  EXPECT_EQ(detail::path_extname("x.tar.gz").value(), "gz");
  EXPECT_EQ(detail::path_extname("/a/README").error(), "could not find the extension of /a/README");
  EXPECT_EQ(detail::path_extname(".hidden").error(), "could not find the extension of .hidden");

  EXPECT_EQ(detail::path_basename("/a/book.epub", std::nullopt).value(), "book.epub");
  EXPECT_EQ(detail::path_basename("/a/book.epub", ".epub").value(), "book");
  // The suffix is removed only when it matches the end of the name.
  EXPECT_EQ(detail::path_basename("/a/book.epub", ".pdf").value(), "book.epub");
  EXPECT_EQ(detail::path_basename("/a/dir/", std::nullopt).value(), "dir");
  EXPECT_EQ(detail::path_basename("/", std::nullopt).error(), "could not find the file name of /");

  EXPECT_TRUE(detail::path_is_absolute("/x"));
  EXPECT_FALSE(detail::path_is_absolute("x/y"));

  // path_under joins a relative path below a base. It refuses any path whose normalized form
  // climbs above the base, even through an inner "..", and any absolute path. An empty path gives
  // the base.
  EXPECT_EQ(detail::path_under("/base", "a/b").value(), "/base/a/b");
  EXPECT_EQ(detail::path_under("/base", "a/../b/").value(), "/base/b");
  EXPECT_EQ(detail::path_under("/base", "").value(), "/base");
  EXPECT_EQ(detail::path_under("/base", "../x").error(), "the path ../x leaves its base folder");
  EXPECT_EQ(detail::path_under("/base", "a/../../x").error(),
            "the path a/../../x leaves its base folder");
  EXPECT_EQ(detail::path_under("/base", "/etc").error(), "the path /etc is not relative");
}

using test::Answer;

TEST(PathFamily, BaseFoldersFollowThePerUserFolders) {
  // HOME is set so the expected folders can be spelled out. Each one is HOME, a folder under
  // Library, and the bundle identifier.
  vemo::test::ScopedEnv home("HOME", "/home/reader");
  test::FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  const std::string id = app.core->config().bundle_identifier;
  const auto call = [&](const std::string& command, const json& args) {
    std::vector<Answer> answers;
    // The call is dispatched directly with "the-key", the same key FakeApp hands to AppCore.
    // RecordingSink collects exactly one answer.
    detail::dispatch(*app.core, window,
                     {"the-key", "plugin:path|" + command, args, 1, "vemo://localhost"},
                     std::make_shared<test::RecordingSink>(answers));
    EXPECT_EQ(answers.size(), 1u);
    return answers.at(0);
  };
  struct Case {
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {{{"directory", "appData"}}, true, "/home/reader/Library/Application Support/" + id},
      {{{"directory", "appCache"}, {"path", "update/x"}},
       true,
       "/home/reader/Library/Caches/" + id + "/update/x"},
      {{{"directory", "appLog"}, {"path", nullptr}}, true, "/home/reader/Library/Logs/" + id},
      {{{"directory", "home"}, {"path", "a"}}, true, "/home/reader/a"},
      {{{"directory", "appData"}, {"path", "../../x"}},
       false,
       "the path ../../x leaves its base folder"},
      {{{"directory", "desktop"}}, false, "unknown base directory desktop"},
      {{{"directory", 14}},
       false,
       "invalid args `directory` for command `resolve_directory`: expected a string"},
      {json::object(), false,
       "invalid args `directory` for command `resolve_directory`: missing required key directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = call("resolve_directory", c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
  EXPECT_EQ(call("join", {{"paths", {"a", "b"}}}).value, "a/b");
  // A single non-string element makes the whole `paths` array invalid.
  EXPECT_EQ(call("join", {{"paths", {"a", 1}}}).value,
            "invalid args `paths` for command `join`: expected an array of strings");
  EXPECT_EQ(call("basename", {{"path", "/x/y.md"}, {"ext", ".md"}}).value, "y");
  EXPECT_EQ(call("is_absolute", {{"path", "/x"}}).value, true);

  // Once HOME is unset, both the dispatched command and app_log_dir report the same error. The
  // guards restore HOME in reverse order at the end of the scope.
  vemo::test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(call("resolve_directory", {{"directory", "appData"}}).value,
            "could not find the home folder: HOME is not set");
  EXPECT_EQ(app_log_dir(app.handle()).error(), "could not find the home folder: HOME is not set");
}

}  // namespace
}  // namespace vemo::fw
