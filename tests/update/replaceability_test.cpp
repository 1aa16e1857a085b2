// Where the running copy can be replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/replaceability.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;

// The cases show how running_app_bundle picks a bundle: it takes the folder three levels above the
// executable and keeps it only if its extension is exactly ".app". Case matters, and a dot-file
// named ".app" has no extension. For example, "/x/A.app/Other/Folder/p" goes up through Folder,
// Other and A.app to give "/x/A.app". Paths with too few levels, such as "a/b", give no bundle.
TEST(RunningAppBundle, IsThreeLevelsUpWithTheAppExtension) {
  struct Case {
    const char* executable;
    std::optional<fs::path> bundle;
  };
  const Case cases[] = {
      {"/Applications/Vemo One.app/Contents/MacOS/vemo-one", "/Applications/Vemo One.app"},
      {"/x/.app/Contents/MacOS/p", std::nullopt},  // a name that only begins with "."
      {"/x/A.APP/Contents/MacOS/p", std::nullopt},
      {"/x/A.app.bak/Contents/MacOS/p", std::nullopt},
      {"/x/A.app/Other/Folder/p", "/x/A.app"},  // the folders on the way are not looked at
      {"/usr/bin/vemo-one", std::nullopt},
      {"/p", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_app_bundle(c.executable), c.bundle) << c.executable;
  }
}

// Each test gets a fresh folder, with TMPDIR pointing into it. Bundles made inside it therefore
// share a volume with the temporary folder unless a test sets TMPDIR again.
class CheckReplaceable : public ::testing::Test {
 protected:
  // Only the folders are created, not the executable file; the path returned resolves to
  // folder/"Vemo One.app".
  fs::path bundle_in(const fs::path& folder) {
    const fs::path program = folder / "Vemo One.app/Contents/MacOS/vemo-one";
    fs::create_directories(program.parent_path());
    return program;
  }
  test::TempDir dir;
  // Declared after dir, so it is set after the folder exists and restored before the folder is
  // removed.
  test::ScopedEnv env{"TMPDIR", dir.path().string()};
};

TEST_F(CheckReplaceable, AnswersEachCaseWithItsReason) {
  EXPECT_EQ(check_replaceable_at(fail("No such file or directory")),
            "this program's own place is unknown (No such file or directory)");
  // An executable outside any bundle gives no reason, so it counts as replaceable.
  EXPECT_EQ(check_replaceable_at(fs::path("/usr/bin/vemo-one")), std::nullopt);
  EXPECT_EQ(check_replaceable_at(bundle_in(dir.path() / "apps")), std::nullopt);
  EXPECT_EQ(check_replaceable_at(bundle_in(dir.path() / "AppTranslocation/X")),
            "macOS runs this copy from App Translocation, a read-only copy of its own");
  // The probe leaves nothing behind.
  std::vector<fs::path> left;
  // The writability probe must be removed again, so only the bundle may remain.
  for (const auto& entry : fs::directory_iterator(dir.path() / "apps"))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{dir.path() / "apps" / "Vemo One.app"});
}

TEST_F(CheckReplaceable, ALeftOverProbeFileOrAMissingTemporaryFolderStillPasses) {
  const auto program = bundle_in(dir.path() / "apps");
  // A stale probe file with this process's name must not make the check fail.
  std::ofstream(dir.path() / "apps" / (".vemo-one-update-check-" + std::to_string(::getpid())));
  EXPECT_EQ(check_replaceable_at(program), std::nullopt);
  test::ScopedEnv missing("TMPDIR", (dir.path() / "missing").string());
  EXPECT_EQ(check_replaceable_at(program), std::nullopt);
}

TEST_F(CheckReplaceable, AFolderOnAnotherVolumeThanTheTemporaryFolderIsRefused) {
  struct stat a {
  }, b{};
  // Skips unless /dev/shm sits on another device (st_dev) than the temporary folder.
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume here";
  }
  const auto program = bundle_in(dir.path() / "apps");
  test::ScopedEnv shm("TMPDIR", "/dev/shm");
  EXPECT_EQ(check_replaceable_at(program),
            "its folder is on another volume than the temporary folder the update is unpacked in");
}

TEST_F(CheckReplaceable, AFolderTheUserCannotWriteIsRefusedOutsideTheSystemFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  const auto program = bundle_in(dir.path() / "apps");
  // Read and search only; even the owner cannot write.
  fs::permissions(dir.path() / "apps", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(check_replaceable_at(program), "its folder can't be written (Permission denied)");
}

}  // namespace
}  // namespace vemo::update
