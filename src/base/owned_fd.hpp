#pragma once
// A file descriptor with one owner: closed when the owner goes, handed on by moving.

namespace vemo {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now and tells close(2)'s result: a failed write-back shows only here.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace vemo
