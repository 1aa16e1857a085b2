#include "update/exchange_as_administrator.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/text.hpp"

extern char** environ;

namespace vemo::update {

namespace {

// Run as root on paths in a folder the user controls, so every step works on descriptors opened
// without following links, and checks that a name still holds what was looked at.
constexpr const char* kScript = R"PY(import ctypes, errno, os, shutil, stat, sys

fresh, running = sys.argv[1], sys.argv[2]
FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


class Refused(Exception):
    pass


def same(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def exchange():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(fresh), -100, os.fsencode(running), 2) != 0:
        raise Refused(os.strerror(ctypes.get_errno()))


# Owner first: once the folder is no longer the user's, its mode and entries stay as set here.
def settle(fd, owner):
    os.fchown(fd, owner.st_uid, owner.st_gid)
    os.fchmod(fd, stat.S_IMODE(os.fstat(fd).st_mode) & 0o755)
    for name in os.listdir(fd):
        try:
            entry = os.open(name, ENTRY, dir_fd=fd)
        except OSError as e:
            if e.errno != errno.ELOOP:
                raise
            os.chown(name, owner.st_uid, owner.st_gid, dir_fd=fd, follow_symlinks=False)
            continue
        try:
            st = os.fstat(entry)
            if stat.S_ISDIR(st.st_mode):
                settle(entry, owner)
            elif stat.S_ISREG(st.st_mode) and st.st_nlink == 1:
                os.fchown(entry, owner.st_uid, owner.st_gid)
                os.fchmod(entry, stat.S_IMODE(st.st_mode) & 0o755)
            else:
                raise Refused(name + " is no plain file of the bundle")
        finally:
            os.close(entry)


# Only the very folder meant goes, never whatever has taken its name since.
def remove(path, identity):
    try:
        if same(os.lstat(path), identity):
            shutil.rmtree(path)
    except OSError:
        pass


old = os.lstat(running)
if not stat.S_ISDIR(old.st_mode):
    sys.exit("the running bundle is not a folder")
new_fd = os.open(fresh, FOLDER)
new = os.fstat(new_fd)
try:
    settle(new_fd, old)
    exchange()
except Exception as e:
    remove(fresh, new)
    sys.exit(str(e))
if not same(os.lstat(running), new):
    exchange()
    sys.exit("the unpacked bundle was replaced before the exchange")
remove(fresh, old)
)PY";

}  // namespace

Result<void> exchange_as_administrator(const std::filesystem::path& fresh,
                                       const std::filesystem::path& running) {
  // Isolated mode: no module is looked for in the working folder or through the environment.
  std::vector<std::string> args = {"pkexec",       "/usr/bin/python3", "-I", "-c", kScript,
                                   fresh.string(), running.string()};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
      rc != 0) {
    return fail(subst("administrator rights could not be asked for ({})", error_text(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("the exchange with administrator rights did not happen");
  }
  return {};
}

}  // namespace vemo::update
