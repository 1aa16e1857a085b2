#pragma once
// One connection's file for the reply text its kept answers hold beyond memory (kept_room.hpp):
// an unnamed temporary file on a disk, whose stretches the answers write once and read back once,
// its blocks given back as each is read. Closed once no answer holds a stretch of it, in a file
// step of its connection, so that the connection's next file is made only after.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/temporary_room.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

class KeptFile {
 public:
  KeptFile(OwnedFd fd, std::shared_ptr<rt::AsyncMutex> file_steps)
      : fd_(std::move(fd)), file_steps_(std::move(file_steps)) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  // Closed on the blocking pool, in a file step; its room held until then is given back after.
  ~KeptFile();

  int fd() const { return fd_.get(); }
  // The room of a stretch whose blocks its file system could not give back before the file is
  // closed. In a file step.
  void hold_until_closed(TemporaryRoom::Claim room) { held_.push_back(std::move(room)); }

  // Where the next stretch goes; changed only in file steps.
  std::uint64_t end = 0;

 private:
  OwnedFd fd_;
  std::shared_ptr<rt::AsyncMutex> file_steps_;
  std::vector<TemporaryRoom::Claim> held_;
};

}  // namespace vemo::direct
