#include "direct/kept_file.hpp"

#include <utility>

namespace vemo::direct {
namespace {

rt::Task<void> close_file(OwnedFd fd, std::vector<TemporaryRoom::Claim> held,
                          std::shared_ptr<rt::AsyncMutex> file_steps) {
  auto step = co_await file_steps->lock();
  // Closing a large file gives its blocks back to the file system, which takes its time.
  co_await rt::run_blocking([&fd] { fd.close(); });
  held.clear();
}

}  // namespace

KeptFile::~KeptFile() {
  if (fd_) rt::spawn(close_file(std::move(fd_), std::move(held_), std::move(file_steps_)));
}

}  // namespace vemo::direct
