#pragma once
// A connection's room for the answers it keeps whole until their replies can go out
// (stored_answer.hpp). Each bound counts one kind of byte:
//  - memory: the reply text kept in memory, of all the connection's answers together;
//  - answers: the answers' own bytes, as the reading server sent them, of all the connection's
//    kept answers together: as much as one answer may have, so an answer the per-answer bound
//    admits is never refused for its text's growth (Base64, escaped JSON) when it is kept alone;
//  - disk: the reply text in the connection's file, as its blocks take the disk, within the
//    room of the process's temporary files (base/temporary_room.hpp), counted for the
//    connection's reader, so that no reader holds more than its share however many connections
//    it opens.
// A connection holds at most two files however many answers it keeps: one that its kept answers
// share, and the one before it while its last answers wait to go out. Its answers go beyond memory
// one at a time, and its file work runs one step at a time on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_budget.hpp"
#include "base/result.hpp"
#include "base/temporary_room.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

class KeptFile;

// What one connection keeps in memory of all its answers read whole, together.
inline constexpr std::size_t kStoredAnswerMemory = 16u << 20;
// The answers' own bytes one connection keeps, together.
inline constexpr std::uint64_t kKeptAnswerBytes = 512u << 20;

class KeptRoom {
 public:
  // The room of a new connection, its files counted as a reader of their own until it joins one.
  static std::shared_ptr<KeptRoom> make(
      std::size_t memory = kStoredAnswerMemory, std::uint64_t answers = kKeptAnswerBytes,
      std::shared_ptr<TemporaryRoom> disk = TemporaryRoom::process());

  // From now on what the connection's files take counts as `reader`'s (reader_identity.hpp).
  void join_reader(const std::string& reader);

 private:
  friend class StoredAnswer;
  KeptRoom(std::size_t memory, std::uint64_t answers, std::shared_ptr<TemporaryRoom> disk);

  const std::shared_ptr<ByteBudget> memory_;
  const std::shared_ptr<ByteBudget> answers_;
  const std::shared_ptr<TemporaryRoom> disk_;
  // Held by the task whose file step runs, never by a thread.
  const std::shared_ptr<rt::AsyncMutex> file_steps_ = std::make_shared<rt::AsyncMutex>();
  // Held by the one answer at a time that writes beyond memory, from its first stretch until it
  // has all come: answers that did so together could each take part of the room and none be kept.
  const std::shared_ptr<rt::Semaphore> spilling_ = std::make_shared<rt::Semaphore>(1);
  std::mutex reader_mutex_;  // guards reader_, never across a call
  std::shared_ptr<TemporaryRoom::Holder> reader_;
  // Touched only in file steps.
  std::weak_ptr<KeptFile> file_;
  std::weak_ptr<KeptFile> previous_file_;

  std::shared_ptr<TemporaryRoom::Holder> reader();
  // The file a kept answer writes its next stretch to; in a file step, on the blocking pool.
  Result<std::shared_ptr<KeptFile>> file_for_writing();
};

// A new connection's room; the bounds as above.
inline std::shared_ptr<KeptRoom> kept_answer_room(std::size_t memory = kStoredAnswerMemory,
                                                  std::uint64_t answers = kKeptAnswerBytes) {
  return KeptRoom::make(memory, answers);
}

}  // namespace vemo::direct
