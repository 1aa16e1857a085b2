#include "direct/stored_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/temporary_file.hpp"
#include "base/text.hpp"

namespace vemo::direct {
namespace {

// Memory is taken and given back a block at a time, however small the runs that come.
constexpr std::size_t kBlockBytes = 64u << 10;
// How much of the file one read back takes.
constexpr std::size_t kFileRun = 256u << 10;

}  // namespace

std::shared_ptr<WaitingLimit> stored_answer_memory(std::size_t bytes) {
  return WaitingLimit::make({.items = bytes / kBlockBytes + 1, .bytes = bytes}, {},
                            WaitingLimit::Refusing::kWhatDoesNotFit);
}

StoredAnswer::StoredAnswer(std::shared_ptr<WaitingLimit> memory) : memory_(std::move(memory)) {}

Result<void> StoredAnswer::append(std::string_view bytes) {
  size_ += bytes.size();
  // Once in the file, the rest follows it there, so that the bytes read back in order.
  while (!file_ && !bytes.empty()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == kBlockBytes) {
      std::optional<WaitingLimit::Claim> room = memory_->claim(kBlockBytes);
      if (!room) break;
      blocks_.push_back(Block{{}, std::move(*room)});
      blocks_.back().bytes.reserve(kBlockBytes);
    }
    std::string& block = blocks_.back().bytes;
    const std::size_t taken = std::min(bytes.size(), kBlockBytes - block.size());
    block.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
  }
  if (bytes.empty()) return {};
  if (!file_) {
    Result<OwnedFd> file = open_unnamed_file(temporary_folder());
    if (!file) return fail(file.error());
    file_ = std::move(*file);
  }
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(file_size_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      return fail(subst("could not write a temporary file ({})",
                        written < 0 ? std::strerror(errno) : "nothing written"));
    }
    file_size_ += static_cast<std::uint64_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

rt::Task<Result<std::string>> StoredAnswer::next() {
  if (next_block_ < blocks_.size()) {
    // Read back once: its memory goes back now.
    Block block = std::move(blocks_[next_block_++]);
    co_return std::move(block.bytes);
  }
  if (file_read_ == file_size_) co_return std::string();
  std::string run(std::min<std::uint64_t>(kFileRun, file_size_ - file_read_), '\0');
  for (;;) {
    const ssize_t read =
        ::pread(file_.get(), run.data(), run.size(), static_cast<off_t>(file_read_));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      co_return fail(subst("could not read a temporary file back ({})",
                           read < 0 ? std::strerror(errno) : "it ended early"));
    }
    run.resize(static_cast<std::size_t>(read));
    file_read_ += run.size();
    co_return run;
  }
}

}  // namespace vemo::direct
