#pragma once
// The reply text of an answer read whole before its reply can be made, kept as it was made until
// the reply goes out: in memory as far as the connection's room allows, and beyond that in the
// connection's file (kept_room.hpp), so that a reader who leaves such answers waiting costs this
// process little memory and a fixed few descriptors.
//
// Text goes to the file 256 KiB at a time, what waits for it held in memory besides the room (an
// answer that has all come waits for nothing), by one answer of the connection at a time until it
// has all come; each stretch's blocks go back to the file system once it is read back. A text past
// any bound of the room cannot be kept. File work runs on the run time's blocking pool, one step
// of the connection at a time, so a slow disk holds up the answers that use it, never the run
// time's workers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_budget.hpp"
#include "base/result.hpp"
#include "base/temporary_room.hpp"
#include "direct/kept_room.hpp"
#include "direct/reply_framing.hpp"

namespace vemo::direct {

class StoredAnswer final : public BodySource {
 public:
  explicit StoredAnswer(std::shared_ptr<KeptRoom> room);
  StoredAnswer(const StoredAnswer&) = delete;
  StoredAnswer& operator=(const StoredAnswer&) = delete;
  // Stretches still in the file are given back in a file step of their own.
  ~StoredAnswer() override;

  // Counts more of the answer's own bytes against the connection's bound, before their text is
  // kept. Fails when they would pass it.
  Result<void> count_answer_bytes(std::uint64_t bytes);
  // Takes memory for a text of `bytes` whole, now, and keeps all of it there; false, with nothing
  // taken, when the connection's memory has not that much free. Before the first text.
  bool keep_in_memory_only(std::uint64_t bytes);
  // Keeps the text after that kept before. Fails when it does not fit in the connection's room or
  // the temporary files', or the file could not be made or written.
  rt::Task<Result<void>> append(std::string text);
  // After the last text: what still waits for the file is written, and another answer of the
  // connection may go beyond memory.
  rt::Task<Result<void>> finish();
  std::uint64_t size() const { return size_; }
  // Whether some of it went to the connection's file.
  bool spilled() const { return !runs_.empty(); }

  // Its text from the start, a run at a time.
  rt::Task<Result<std::string>> next() override;

 private:
  // A stretch of the connection's file holding a run of the text.
  struct Run {
    std::shared_ptr<KeptFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    TemporaryRoom::Claim room;
  };

  // Keeps what fits in memory of the front of `text`, unless some went to the file before.
  Result<void> keep_in_memory(std::string_view& text);
  rt::Task<Result<void>> write_waiting();
  // In a file step, on the blocking pool.
  Result<void> write_run();
  Result<std::string> read_run(Run& run);
  static void give_back(FileSystemCalls& calls, Run& run);
  static rt::Task<void> give_back_later(std::vector<Run> runs, std::shared_ptr<KeptRoom> room);

  std::shared_ptr<KeptRoom> room_;
  ByteBudget::Claim answer_bytes_;
  ByteBudget::Claim memory_;  // whole blocks
  // The connection's turn to write beyond memory, from the first stretch until finish().
  std::optional<rt::Semaphore::Permit> spilling_;
  bool memory_only_ = false;
  std::size_t reserved_blocks_ = 0;  // taken ahead, when kept in memory only
  std::vector<std::string> blocks_;
  std::vector<Run> runs_;
  std::string waiting_;  // text on its way to the file
  std::uint64_t size_ = 0;
  // Where reading back has come to.
  std::size_t next_block_ = 0;
  std::size_t next_run_ = 0;
};

}  // namespace vemo::direct
