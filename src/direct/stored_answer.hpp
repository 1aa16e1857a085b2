#pragma once
// The reply text of an answer read whole before its reply can be made, kept as it was made until
// the reply goes out: in memory as far as the connection's room allows, and in a temporary file
// that no name leads to beyond that, so that a reader who leaves such answers waiting costs this
// process little memory.
//
// What a connection keeps this way is bounded twice: at most kKeptAnswerBytes in memory and
// files together, as much as one answer's reply text may take, since its replies go out one at a
// time; and its files grow only into the room the process's temporary files are given
// (base/temporary_file.hpp), which never fills the disk. A text past either bound cannot be kept.
// Text goes to the file 256 KiB at a time, what waits for it held in memory besides the room (an
// answer that has all come waits for nothing). File work runs on the run time's blocking pool, so
// a slow disk holds up the answers that use it, never the run time's workers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/result.hpp"
#include "base/temporary_file.hpp"
#include "base/waiting_limit.hpp"
#include "direct/reply_framing.hpp"

namespace vemo::direct {

// What one connection keeps in memory of all its answers read whole, together.
inline constexpr std::size_t kStoredAnswerMemory = 16u << 20;
// What one connection keeps of all its answers read whole, in memory and in files together.
inline constexpr std::size_t kKeptAnswerBytes = 512u << 20;

// A connection's room for the reply texts it keeps.
struct KeptRoom {
  std::shared_ptr<WaitingLimit> memory;
  std::shared_ptr<WaitingLimit> kept;
  std::size_t kept_bytes = 0;
};

// A new connection's room.
std::shared_ptr<const KeptRoom> kept_answer_room(std::size_t memory = kStoredAnswerMemory,
                                                 std::size_t kept = kKeptAnswerBytes);

class StoredAnswer final : public BodySource {
 public:
  explicit StoredAnswer(std::shared_ptr<const KeptRoom> room);
  StoredAnswer(const StoredAnswer&) = delete;
  StoredAnswer& operator=(const StoredAnswer&) = delete;
  // Its file is closed on the blocking pool.
  ~StoredAnswer() override;

  // Keeps the text after that kept before. Fails when it does not fit in the connection's room or
  // the temporary files', or its file could not be made or written.
  rt::Task<Result<void>> append(std::string text);
  // After the last text: what still waits for the file is written.
  rt::Task<Result<void>> finish();
  std::uint64_t size() const { return size_; }
  // Whether some of it went to the temporary file.
  bool spilled() const { return file_ != nullptr; }

  // Its text from the start, a run at a time.
  rt::Task<Result<std::string>> next() override;

 private:
  struct Block {
    std::string bytes;
    WaitingLimit::Claim memory;
    WaitingLimit::Claim kept;
  };
  // Closed on the blocking pool; its room on the disk counts until then.
  struct File {
    OwnedFd fd;
    TemporaryRoom disk;
    std::uint64_t room = 0;  // bytes it may hold
    std::uint64_t size = 0;  // bytes written
  };

  // Keeps what fits in memory of the front of `text`, unless some went to the file before.
  Result<void> keep_in_memory(std::string_view& text);
  Result<void> connection_full() const;
  rt::Task<Result<void>> write_waiting();
  // On the blocking pool.
  Result<void> write_to_file();
  Result<std::string> read_from_file(std::string& run);
  static rt::Task<void> close_file(std::unique_ptr<File> file);

  std::shared_ptr<const KeptRoom> room_;
  std::vector<Block> blocks_;
  std::unique_ptr<File> file_;
  std::vector<WaitingLimit::Claim> file_kept_;  // the connection's room the file takes
  std::string waiting_;                         // text on its way to the file
  std::uint64_t size_ = 0;
  // Where reading back has come to.
  std::size_t next_block_ = 0;
  std::uint64_t file_read_ = 0;
};

}  // namespace vemo::direct
