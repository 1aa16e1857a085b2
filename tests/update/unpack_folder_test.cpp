// The unpacking folder's lock, and the launch clean-up of what killed installs left.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "update/unpack_folder.hpp"

// Another copy's launch clean-up at the worst moment: it takes the unpacking folder mkdtemp has
// just made, before the install opens it. This program's calls of mkdtemp come here; the test
// says how many of the next unpacking folders go that way.
static std::atomic<int> taken_after_mkdtemp{0};
static std::atomic<int> unpacking_folders_made{0};

extern "C" char* mkdtemp(char* name) noexcept {
  using Real = char* (*)(char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdtemp"));
  char* made = real(name);
  if (made && std::string_view(made).find("/vemo-one-update-") != std::string_view::npos) {
    ++unpacking_folders_made;
    if (taken_after_mkdtemp > 0) {
      --taken_after_mkdtemp;
      ::rmdir(made);
    }
  }
  return made;
}

namespace vemo::update {
namespace {

namespace fs = std::filesystem;

bool exists_as_is(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

TEST(UnpackLeftovers, ClearsOnlyUnlockedFoldersOfOurNamingThatThisUserOwns) {
  test::TempDir temporary;
  const fs::path here = temporary.path();
  const fs::path elsewhere = here / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "keep";

  struct Case {
    const char* name;
    const char* kind;
    bool cleared;
  };
  const Case cases[] = {
      {"vemo-one-update-Xy34Zw", "folder", true},     {"other-update-Ab12Cd", "folder", false},
      {".vemo-one-update-check-42", "folder", false}, {"vemo-one-update-link", "link", false},
      {"vemo-one-update-file", "file", false},        {"vemo-one-update-theirs", "theirs", false},
  };
  bool chowned = true;
  for (const auto& c : cases) {
    const fs::path path = here / c.name;
    const std::string kind = c.kind;
    if (kind == "link") {
      fs::create_directory_symlink(elsewhere, path);
    } else if (kind == "file") {
      std::ofstream(path) << "a file";
    } else {
      fs::create_directories(path / "Vemo One.app/Contents");
      std::ofstream(path / "Vemo One.app/Contents/Info.plist") << "half";
      if (kind == "theirs") chowned = ::chown(path.c_str(), 65534, 65534) == 0;
    }
  }
  // A running install's folder, locked through its own descriptor.
  auto in_use = UnpackFolder::create(here);
  ASSERT_TRUE(in_use) << in_use.error();
  std::ofstream(in_use->path() / "part") << "being written";

  clear_unpack_leftovers(here);

  for (const auto& c : cases) {
    if (std::string(c.kind) == "theirs" && !chowned) continue;  // not run as root
    EXPECT_EQ(exists_as_is(here / c.name), !c.cleared) << c.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_TRUE(fs::exists(in_use->path() / "part"));
}

// SIGKILL while unpacking: the folder stays while its process lives and goes at the next clean-up
// once the kernel has let its lock go.
TEST(UnpackLeftovers, AKilledInstallsFolderIsClearedOnceItsProcessIsGone) {
  test::TempDir temporary;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    auto folder = UnpackFolder::create(temporary.path());
    const std::string path = folder ? folder->path().string() : "";
    (void)!::write(ends[1], path.data(), path.size());
    ::close(ends[1]);
    for (;;)
      ::pause();
  }
  ::close(ends[1]);
  struct Killer {
    pid_t pid;
    void now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
    ~Killer() { now(); }
  } killer{child};
  std::string path;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    path.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ASSERT_FALSE(path.empty());

  clear_unpack_leftovers(temporary.path());
  EXPECT_TRUE(fs::is_directory(path));

  killer.now();
  clear_unpack_leftovers(temporary.path());
  EXPECT_FALSE(fs::exists(path));
}

// A fresh folder that another copy's clean-up removes before it is opened is made again, a
// bounded number of times; each try leaves nothing behind.
TEST(UnpackFolder, MakesAnotherFolderWhenItsFreshOneIsTakenBeforeItIsOpened) {
  struct Case {
    int taken;
    bool made;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{100, false}}) {
    SCOPED_TRACE(c.taken);
    test::TempDir temporary;
    taken_after_mkdtemp = c.taken;
    unpacking_folders_made = 0;
    {
      auto folder = UnpackFolder::create(temporary.path());
      const int tries = unpacking_folders_made;
      taken_after_mkdtemp = 0;
      EXPECT_EQ(bool(folder), c.made) << (folder ? folder->path().string() : folder.error());
      if (folder) {
        EXPECT_EQ(tries, c.taken + 1);
        EXPECT_TRUE(fs::is_directory(folder->path()));
      } else {
        EXPECT_EQ(folder.error(), "no folder to unpack in could be kept for this install");
        EXPECT_LT(tries, 100);
      }
    }
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
}

}  // namespace
}  // namespace vemo::update
