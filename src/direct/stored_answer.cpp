#include "direct/stored_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace vemo::direct {
namespace {

// Memory is taken and given back a block at a time, however small the texts that come.
constexpr std::size_t kBlockBytes = 64u << 10;
// What goes to the file, and comes back from it, in one step on the blocking pool.
constexpr std::size_t kFileRun = 256u << 10;
// The room a file takes ahead of what is written into it, a step at a time.
constexpr std::size_t kFileExtent = 1u << 20;

}  // namespace

std::shared_ptr<const KeptRoom> kept_answer_room(std::size_t memory, std::size_t kept) {
  const auto room = [](std::size_t bytes) {
    return WaitingLimit::make({.items = bytes / kBlockBytes + 1, .bytes = bytes}, {},
                              WaitingLimit::Refusing::kWhatDoesNotFit);
  };
  return std::make_shared<const KeptRoom>(KeptRoom{room(memory), room(kept), kept});
}

StoredAnswer::StoredAnswer(std::shared_ptr<const KeptRoom> room) : room_(std::move(room)) {}

StoredAnswer::~StoredAnswer() {
  // Closing a large file gives its blocks back to the file system, which takes its time.
  if (file_) rt::spawn(close_file(std::move(file_)));
}

rt::Task<void> StoredAnswer::close_file(std::unique_ptr<File> file) {
  co_await rt::run_blocking([&file] { file->fd.close(); });
}

Result<void> StoredAnswer::keep_in_memory(std::string_view& text) {
  // Once anything went towards the file, the rest follows it, so that the text reads back in
  // order.
  while (!file_ && waiting_.empty() && !text.empty()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == kBlockBytes) {
      std::optional<WaitingLimit::Claim> memory = room_->memory->claim(kBlockBytes);
      if (!memory) break;
      std::optional<WaitingLimit::Claim> kept = room_->kept->claim(kBlockBytes);
      if (!kept) return connection_full();
      blocks_.push_back(Block{{}, std::move(*memory), std::move(*kept)});
      blocks_.back().bytes.reserve(kBlockBytes);
    }
    std::string& block = blocks_.back().bytes;
    const std::size_t taken = std::min(text.size(), kBlockBytes - block.size());
    block.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
  return {};
}

Result<void> StoredAnswer::connection_full() const {
  return fail(subst("the answers its connection keeps would pass {} bytes", room_->kept_bytes));
}

rt::Task<Result<void>> StoredAnswer::append(std::string text) {
  size_ += text.size();
  std::string_view rest = text;
  if (Result<void> kept = keep_in_memory(rest); !kept) co_return kept;
  waiting_.append(rest);
  if (waiting_.size() < kFileRun) co_return Result<void>{};
  co_return co_await write_waiting();
}

rt::Task<Result<void>> StoredAnswer::finish() {
  return write_waiting();
}

rt::Task<Result<void>> StoredAnswer::write_waiting() {
  if (waiting_.empty()) co_return Result<void>{};
  co_return co_await rt::run_blocking([this] { return write_to_file(); });
}

Result<void> StoredAnswer::write_to_file() {
  if (!file_) {
    Result<OwnedFd> fd = open_unnamed_file(temporary_folder());
    if (!fd) return fail(fd.error());
    file_ = std::make_unique<File>();
    file_->fd = std::move(*fd);
  }
  File& file = *file_;
  while (file.room < file.size + waiting_.size()) {
    std::optional<WaitingLimit::Claim> kept = room_->kept->claim(kFileExtent);
    if (!kept) return connection_full();
    if (Result<void> grown = file.disk.grow(file.fd, file.room, kFileExtent); !grown) return grown;
    file_kept_.push_back(std::move(*kept));
    file.room += kFileExtent;
  }
  std::string_view bytes = waiting_;
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(file.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(file.size));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      return fail(subst("could not write a temporary file ({})",
                        written < 0 ? std::strerror(errno) : "nothing written"));
    }
    file.size += static_cast<std::uint64_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  waiting_.clear();
  return {};
}

rt::Task<Result<std::string>> StoredAnswer::next() {
  if (Result<void> written = co_await write_waiting(); !written) co_return fail(written.error());
  if (next_block_ < blocks_.size()) {
    // Read back once: its room goes back now.
    Block block = std::move(blocks_[next_block_++]);
    co_return std::move(block.bytes);
  }
  if (!file_ || file_read_ == file_->size) co_return std::string();
  std::string run(std::min<std::uint64_t>(kFileRun, file_->size - file_read_), '\0');
  co_return co_await rt::run_blocking([this, &run] { return read_from_file(run); });
}

Result<std::string> StoredAnswer::read_from_file(std::string& run) {
  for (;;) {
    const ssize_t read =
        ::pread(file_->fd.get(), run.data(), run.size(), static_cast<off_t>(file_read_));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      return fail(subst("could not read a temporary file back ({})",
                        read < 0 ? std::strerror(errno) : "it ended early"));
    }
    run.resize(static_cast<std::size_t>(read));
    file_read_ += run.size();
    return std::move(run);
  }
}

}  // namespace vemo::direct
