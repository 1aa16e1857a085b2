#include "direct/kept_room.hpp"

#include <utility>

#include "base/temporary_file.hpp"
#include "direct/kept_file.hpp"

namespace vemo::direct {
namespace {

// A file that never empties (its connection always keeps some answer) is left for a new one once
// it is this long, so that its offsets stay far from any file system's largest file.
constexpr std::uint64_t kFileSpan = 1ull << 30;

}  // namespace

std::shared_ptr<KeptRoom> KeptRoom::make(std::size_t memory, std::uint64_t answers,
                                         std::shared_ptr<TemporaryRoom> disk) {
  return std::shared_ptr<KeptRoom>(new KeptRoom(memory, answers, std::move(disk)));
}

KeptRoom::KeptRoom(std::size_t memory, std::uint64_t answers, std::shared_ptr<TemporaryRoom> disk)
    : memory_(ByteBudget::make(memory)),
      answers_(ByteBudget::make(answers)),
      disk_(std::move(disk)),
      reader_(disk_->holder()) {}

void KeptRoom::join_reader(const std::string& reader) {
  std::shared_ptr<TemporaryRoom::Holder> holder = disk_->holder(reader);
  std::lock_guard lock(reader_mutex_);
  reader_ = std::move(holder);
}

std::shared_ptr<TemporaryRoom::Holder> KeptRoom::reader() {
  std::lock_guard lock(reader_mutex_);
  return reader_;
}

Result<std::shared_ptr<KeptFile>> KeptRoom::file_for_writing() {
  std::shared_ptr<KeptFile> file = file_.lock();
  if (file && file->end >= kFileSpan && previous_file_.expired()) {
    previous_file_ = file;
    file.reset();
  }
  if (file) return file;
  const Result<std::filesystem::path> folder = temporary_folder_on_disk(disk_->calls());
  if (!folder) return fail(folder.error());
  Result<OwnedFd> fd = open_unnamed_file(*folder);
  if (!fd) return fail(fd.error());
  file = std::make_shared<KeptFile>(std::move(*fd), file_steps_);
  file_ = file;
  return file;
}

}  // namespace vemo::direct
