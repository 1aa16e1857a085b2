/*
 * Keeps the reply text of one answer until it is read back. append fills 64 KiB memory blocks
 * while the connection's memory claim can grow; once it cannot, the rest collects in waiting_ and
 * goes, 256 KiB at a time, to stretches of the connection's kept file. Each file write or read
 * runs on the blocking pool under the room's file_steps_ lock, and the first write also takes a
 * spilling_ permit that is held until finish(). next() hands back every memory block first, then
 * each file run in order, and an empty string at the end. Each run's disk room goes back when it
 * is read, or from the destructor if it was never read.
 */
#include "direct/stored_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "direct/kept_file.hpp"

namespace vemo::direct {
namespace {

// Memory is taken and given back a block at a time, however small the texts that come.
constexpr std::size_t kBlockBytes = 64u << 10;
// What goes to the file, and comes back from it, in one step on the blocking pool.
constexpr std::size_t kFileRun = 256u << 10;

}  // namespace

// Takes claims on the connection's answer-byte bound and on its memory. They grow as bytes are
// counted and blocks are taken. The shared room keeps the connection's budgets, disk and file
// alive for as long as this answer.
StoredAnswer::StoredAnswer(std::shared_ptr<KeptRoom> room)
    : room_(std::move(room)),
      answer_bytes_(room_->answers_->claim()),
      memory_(room_->memory_->claim()) {}

StoredAnswer::~StoredAnswer() {
  // Runs before next_run_ were already given back by read_run, so only the unread ones are
  // collected here.
  std::vector<Run> left;
  for (std::size_t i = next_run_; i < runs_.size(); ++i)
    left.push_back(std::move(runs_[i]));
  // A destructor cannot wait for the file-step lock, so the give-back runs as its own task. That
  // task holds its own share of the room.
  if (!left.empty()) rt::spawn(give_back_later(std::move(left), room_));
}

rt::Task<void> StoredAnswer::give_back_later(std::vector<Run> runs,
                                             std::shared_ptr<KeptRoom> room) {
  auto step = co_await room->file_steps_->lock();
  // The lambda takes runs and room by reference. They stay valid because this coroutine waits
  // until run_blocking has finished.
  co_await rt::run_blocking([&runs, &room] {
    for (Run& run : runs)
      give_back(room->disk_->calls(), run);
  });
}

void StoredAnswer::give_back(FileSystemCalls& calls, Run& run) {
  // A run without a file was given back already, so a second call does nothing.
  if (!run.file) return;
  // When the range cannot be released, its disk room passes to the file instead of being dropped.
  // Either way the run ends with an empty claim and no file.
  if (run.room.bytes() > 0 && !calls.release(run.file->fd(), run.offset, run.length)) {
    // Its blocks stay the file's until it is closed, and so does their room.
    run.file->hold_until_closed(std::move(run.room));
  }
  run.room = TemporaryRoom::Claim();
  run.file.reset();
}

Result<void> StoredAnswer::count_answer_bytes(std::uint64_t bytes) {
  if (answer_bytes_.grow(bytes)) return {};
  return fail(
      subst("the answers its connection keeps would pass {} bytes", room_->answers_->limit()));
}

bool StoredAnswer::keep_in_memory_only(std::uint64_t bytes) {
  // Memory is reserved in whole blocks. For 100,000 bytes, (100000 + 65535) / 65536 = 2 blocks, so
  // 131,072 bytes are taken.
  const std::size_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
  if (!memory_.grow(blocks * kBlockBytes)) return false;
  memory_only_ = true;
  reserved_blocks_ = blocks;
  return true;
}

Result<void> StoredAnswer::keep_in_memory(std::string_view& text) {
  // Once anything went towards the file, the rest follows it, so that the text reads back in
  // order.
  while (runs_.empty() && waiting_.empty() && !text.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
      // A memory-only answer fails past its reserved blocks rather than spilling. Any other answer
      // grows by one block, and when the bound refuses, the loop stops and the rest of the text
      // goes toward the file.
      if (blocks_.size() >= reserved_blocks_) {
        if (memory_only_) return fail("its text passed the memory taken for it");
        if (!memory_.grow(kBlockBytes)) break;
      }
      blocks_.emplace_back().reserve(kBlockBytes);
    }
    std::string& block = blocks_.back();
    // For example, a block holding 60,000 bytes and a 10,000-byte text: 5,536 bytes fill the
    // block, and the remaining 4,464 start a new one.
    const std::size_t taken = std::min(text.size(), kBlockBytes - block.size());
    block.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
  return {};
}

rt::Task<Result<void>> StoredAnswer::append(std::string text) {
  size_ += text.size();
  std::string_view rest = text;
  if (Result<void> kept = keep_in_memory(rest); !kept) co_return kept;
  // Whatever memory did not take waits here. Below 256 KiB nothing is written yet, so small
  // appends are batched into one run.
  waiting_.append(rest);
  if (waiting_.size() < kFileRun) co_return Result<void>{};
  co_return co_await write_waiting();
}

rt::Task<Result<void>> StoredAnswer::finish() {
  Result<void> written = co_await write_waiting();
  // Dropping the permit lets another answer of the connection spill.
  spilling_.reset();
  co_return written;
}

rt::Task<Result<void>> StoredAnswer::write_waiting() {
  if (waiting_.empty()) co_return Result<void>{};
  if (!spilling_) {
    const std::shared_ptr<rt::Semaphore> spilling = room_->spilling_;
    spilling_ = co_await spilling->acquire();
    // An empty permit is taken to mean the connection has ended.
    if (!spilling_) co_return fail("its connection has ended");
  }
  const std::shared_ptr<rt::AsyncMutex> file_steps = room_->file_steps_;
  auto step = co_await file_steps->lock();
  co_return co_await rt::run_blocking([this] { return write_run(); });
}

Result<void> StoredAnswer::write_run() {
  Result<std::shared_ptr<KeptFile>> file = room_->file_for_writing();
  if (!file) return fail(file.error());
  // The stretch starts at the file's current end. Disk room is taken before any byte is written,
  // and end moves forward before the write, so the next run never starts inside this one.
  Run run{.file = std::move(*file), .offset = 0, .length = waiting_.size(), .room = {}};
  run.offset = run.file->end;
  Result<TemporaryRoom::Claim> room =
      room_->disk_->take(room_->reader(), run.file->fd(), run.offset, run.length);
  if (!room) return fail(room.error());
  run.room = std::move(*room);
  run.file->end += run.length;
  std::string_view bytes = waiting_;
  for (std::uint64_t at = run.offset; !bytes.empty();) {
    const ssize_t written =
        ::pwrite(run.file->fd(), bytes.data(), bytes.size(), static_cast<off_t>(at));
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure; otherwise the loop would never end.
    if (written <= 0) {
      const std::string why = written < 0 ? std::strerror(errno) : "nothing written";
      give_back(room_->disk_->calls(), run);
      return fail(subst("could not write a temporary file ({})", why));
    }
    at += static_cast<std::uint64_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Only a fully written run is recorded, and waiting_ is cleared only after that.
  runs_.push_back(std::move(run));
  waiting_.clear();
  return {};
}

rt::Task<Result<std::string>> StoredAnswer::next() {
  // Waiting text is flushed first, so reading back covers everything appended.
  if (Result<void> written = co_await write_waiting(); !written) co_return fail(written.error());
  if (next_block_ < blocks_.size()) {
    // Read back once: its room goes back now.
    std::string block = std::move(blocks_[next_block_++]);
    // The memory claim shrinks by one block, but never below zero.
    memory_.shrink(std::min<std::uint64_t>(kBlockBytes, memory_.bytes()));
    co_return block;
  }
  // An empty string marks the end of the text.
  if (next_run_ == runs_.size()) co_return std::string();
  Run& run = runs_[next_run_++];
  const std::shared_ptr<rt::AsyncMutex> file_steps = room_->file_steps_;
  auto step = co_await file_steps->lock();
  co_return co_await rt::run_blocking([this, &run] { return read_run(run); });
}

Result<std::string> StoredAnswer::read_run(Run& run) {
  std::string bytes(run.length, '\0');
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t read = ::pread(run.file->fd(), bytes.data() + at, bytes.size() - at,
                                 static_cast<off_t>(run.offset + at));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      const std::string why = read < 0 ? std::strerror(errno) : "it ended early";
      give_back(room_->disk_->calls(), run);
      return fail(subst("could not read a temporary file back ({})", why));
    }
    at += static_cast<std::size_t>(read);
  }
  // The room goes back once the run is read, and also on each failure above, so no stretch stays
  // held.
  give_back(room_->disk_->calls(), run);
  return bytes;
}

}  // namespace vemo::direct
