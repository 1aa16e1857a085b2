// The built "Vemo One.app" holds what the launch looks for, named as the program is compiled.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/read_file.hpp"
#include "config/app_config.hpp"
#include "main/interpreter_candidates.hpp"
#include "main/reader_paths.hpp"

namespace vemo::shell {
namespace {

namespace fs = std::filesystem;

fs::path bundle() {
  return fs::path(std::getenv("VEMO_BINARY_DIR")) / "Vemo One.app";
}

std::string plist_value(const std::string& plist, const std::string& key) {
  const std::regex entry("<key>" + key + "</key>\\s*<string>([^<]*)</string>");
  std::smatch match;
  if (!std::regex_search(plist, match, entry)) return "(missing)";
  return match[1];
}

TEST(BundleLayout, InfoPlistNamesTheCompiledIdentityAndExecutable) {
  const auto plist = read_whole_file(bundle() / "Contents" / "Info.plist", 64 << 20).value_or("");
  const auto config = config::make_app_config();
  EXPECT_EQ(plist_value(plist, "CFBundleShortVersionString"), config.version_text);
  EXPECT_EQ(plist_value(plist, "CFBundleIdentifier"), config.bundle_identifier);
  EXPECT_EQ(plist_value(plist, "CFBundleExecutable"), "vemo-one");
  EXPECT_EQ(plist_value(plist, "CFBundleName"), "Vemo One");
  EXPECT_EQ(::access((bundle() / "Contents" / "MacOS" / "vemo-one").c_str(), X_OK), 0);
}

TEST(BundleLayout, TheLaunchFindsTheReaderAndTheBundlesPython) {
  const auto paths =
      reader_paths_for(std::nullopt, std::nullopt, bundle() / "Contents" / "MacOS" / "vemo-one");
  EXPECT_TRUE(fs::is_regular_file(paths.script)) << paths.script;
  EXPECT_TRUE(fs::is_regular_file(paths.library)) << paths.library;
  const fs::path python = interpreter_candidates(paths, std::nullopt).front();
  // A file, not a link: a link to the system's python would lead out of the bundle, and an
  // update refuses a release holding one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(python))) << python;
  EXPECT_EQ(::access(python.c_str(), X_OK), 0) << python;
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents" / "Resources" / "icon.icns"));
}

}  // namespace
}  // namespace vemo::shell
