/*
 * Closes the held descriptor on destruction and on move-assignment; a moved-from owner holds -1
 * and closes nothing.
 */
#include "base/owned_fd.hpp"

#include <unistd.h>

#include <utility>

namespace vemo {

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  return std::exchange(fd_, -1);
}

int OwnedFd::close() {
  // release() runs first, so the owner holds -1 even when close fails.
  return ::close(release());
}

}  // namespace vemo
