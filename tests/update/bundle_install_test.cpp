// Unpacking and the one-step bundle exchange, on bundles in a test folder.

#include <gtest/gtest.h>

#include "update/archive_test_support.hpp"
#include "update/bundle_install.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;
using test::Entry;

struct Installed {
  test::TempDir root;
  fs::path apps = root.path() / "apps";
  fs::path running = apps / "Vemo One.app";
  fs::path temporary = root.path() / "tmp";
  Installed() {
    fs::create_directories(running / "Contents/MacOS");
    fs::create_directories(temporary);
    std::ofstream(running / "Contents/MacOS/vemo-one") << "old";
  }
  std::string program() const { return test::file_text(running / "Contents/MacOS/vemo-one"); }
};

TEST(BundleInstall, ExchangesTheBundleAndLeavesNoTemporaryFolder) {
  Installed place;
  auto entries = test::bundle_entries("0.7.3");
  entries.push_back({"Vemo One.app/Contents/MacOS/link", "symlink", "", "vemo-one"});
  const auto installed =
      install_bundle(test::make_archive(entries), "Vemo One.app", place.running, place.temporary);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(place.program(), "#!/bin/sh\necho 0.7.3\n");
  EXPECT_EQ(fs::read_symlink(place.running / "Contents/MacOS/link"), "vemo-one");
  EXPECT_TRUE(fs::is_empty(place.temporary));
}

// Each hostile entry stops the unpacking before the exchange; the running bundle stays.
TEST(BundleInstall, RefusesEntriesThatReachOutsideOrAreSpecial) {
  struct Case {
    const char* what;
    Entry entry;
    std::string error;
  };
  const Case cases[] = {
      {"an absolute name", {"/tmp/vemo-escape"}, "is an absolute name"},
      {"a name with ..", {"Vemo One.app/../../escape"}, "holds \"..\""},
      {"a link out of the bundle",
       {"Vemo One.app/Contents/out", "symlink", "", "../../../etc/passwd"},
       "links outside the bundle"},
      {"an absolute link",
       {"Vemo One.app/Contents/abs", "symlink", "", "/etc/passwd"},
       "links outside the bundle"},
      {"a hard link",
       {"Vemo One.app/Contents/hard", "hardlink", "", "Vemo One.app/Contents/x"},
       "is a hard link"},
      {"a FIFO", {"Vemo One.app/Contents/fifo", "fifo"}, "is a special file"},
  };
  for (const auto& c : cases) {
    Installed place;
    auto entries = test::bundle_entries("0.7.3");
    entries.push_back(c.entry);
    const auto installed =
        install_bundle(test::make_archive(entries), "Vemo One.app", place.running, place.temporary);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error().starts_with("the download could not be unpacked ("))
        << installed.error();
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    EXPECT_EQ(place.program(), "old") << c.what;
    EXPECT_TRUE(fs::is_empty(place.temporary)) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/vemo-escape"));
  }
}

}  // namespace
}  // namespace vemo::update
