#pragma once
// An answer of the reading server read whole before its reply can be made: its bytes are kept in
// memory as far as the connection's room allows, and in a temporary file that no name leads to
// beyond that, so that a reader who leaves such answers waiting costs this process little memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/result.hpp"
#include "base/waiting_limit.hpp"
#include "direct/reply_framing.hpp"

namespace vemo::direct {

// What one connection keeps in memory of all its answers read whole, together.
inline constexpr std::size_t kStoredAnswerMemory = 16u << 20;

// A new connection's room for the answers it keeps in memory.
std::shared_ptr<WaitingLimit> stored_answer_memory(std::size_t bytes = kStoredAnswerMemory);

class StoredAnswer final : public BodySource {
 public:
  explicit StoredAnswer(std::shared_ptr<WaitingLimit> memory);

  // Keeps the bytes after those kept before. Fails when the temporary file could not be made or
  // written.
  Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Whether some of it went to the temporary file.
  bool spilled() const { return static_cast<bool>(file_); }

  // Its bytes from the start, a run at a time.
  rt::Task<Result<std::string>> next() override;

 private:
  struct Block {
    std::string bytes;
    WaitingLimit::Claim room;
  };

  std::shared_ptr<WaitingLimit> memory_;
  std::vector<Block> blocks_;
  OwnedFd file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t size_ = 0;
  // Where reading back has come to.
  std::size_t next_block_ = 0;
  std::uint64_t file_read_ = 0;
};

}  // namespace vemo::direct
