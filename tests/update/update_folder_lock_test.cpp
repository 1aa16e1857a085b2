// The update folder's lock between copies of the app: other processes, and what sits at its name.

#include "update/update_folder_lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace vemo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether another process could take the lock at once (flock(1), not waiting).
bool free_for_another_process(const fs::path& folder) {
  const std::string command = "flock -n '" + (folder / kUpdateLockName).string() + "' true";
  return std::system(command.c_str()) == 0;
}

// While held, no other process takes the lock; a program started meanwhile the way pkexec is
// started (inheriting every descriptor not closed on exec) does not keep it once it is let go.
TEST(UpdateFolderLock, HeldByOneProcessAndNotPassedToProgramsItStarts) {
  test::TempDir folder;
  auto lock = lock_update_folder(folder.path(), 0s, 10ms);
  ASSERT_TRUE(lock && *lock) << (lock ? "busy" : lock.error());
  EXPECT_FALSE(free_for_another_process(folder.path()));

  pid_t child = 0;
  std::vector<std::string> args = {"sleep", "30"};
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  lock->reset();
  EXPECT_TRUE(free_for_another_process(folder.path())) << "the started program kept the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Only a plain file at the name serves: a link is not followed (a dangling one would otherwise
// make a file wherever it points), and a FIFO is not waited on.
TEST(UpdateFolderLock, RefusesALinkOrAnythingButAPlainFileAtItsName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> place;
  };
  const Case cases[] = {
      {"a link to a file",
       [](auto& name, auto& elsewhere) {
         std::ofstream(elsewhere / "file") << "kept";
         fs::create_symlink(elsewhere / "file", name);
       }},
      {"a link to nothing",
       [](auto& name, auto& elsewhere) { fs::create_symlink(elsewhere / "none", name); }},
      {"a folder", [](auto& name, auto&) { fs::create_directory(name); }},
      {"a FIFO", [](auto& name, auto&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    test::TempDir elsewhere;
    c.place(folder.path() / kUpdateLockName, elsewhere.path());
    EXPECT_FALSE(lock_update_folder(folder.path(), 0s, 10ms)) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere.path() / "none")) << c.what;
  }
}

}  // namespace
}  // namespace vemo::update
