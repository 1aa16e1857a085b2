#pragma once
// A stand-in at /usr/bin/pkexec that only one thread of the test sees: the application runs that
// program by its full path, and nothing in the environment may change which one runs.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace vemo::test {

// Runs `body` on a thread of its own, in a mount namespace of its own in which `stand_in` covers
// /usr/bin/pkexec; programs that thread starts see it there too, the rest of the machine never
// does. False, and nothing run, when this process cannot do that: it takes root, and a
// /usr/bin/pkexec to cover (Debian's pkexec package).
inline bool with_pkexec_stand_in(const std::filesystem::path& stand_in,
                                 const std::function<void()>& body) {
  bool covered = false;
  std::thread([&] {
    // Private first, so the cover never reaches the namespace the test came from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(stand_in.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) != 0) {
      return;
    }
    covered = true;
    body();
  }).join();
  return covered;
}

}  // namespace vemo::test
