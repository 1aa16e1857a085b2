#include "base/temporary_room.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace vemo {

TemporaryRoom::Claim::Claim(std::shared_ptr<Holder> holder, std::uint64_t bytes)
    : holder_(std::move(holder)), bytes_(bytes) {}

TemporaryRoom::Claim::Claim(Claim&& other) noexcept
    : holder_(std::move(other.holder_)), bytes_(std::exchange(other.bytes_, 0)) {}

TemporaryRoom::Claim& TemporaryRoom::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    give_back();
    holder_ = std::move(other.holder_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

TemporaryRoom::Claim::~Claim() {
  give_back();
}

void TemporaryRoom::Claim::give_back() noexcept {
  const std::shared_ptr<Holder> holder = std::exchange(holder_, nullptr);
  if (!holder || bytes_ == 0) return;
  holder->held_ -= bytes_;
  holder->room_->allocated_ -= bytes_;
  bytes_ = 0;
}

std::shared_ptr<TemporaryRoom> TemporaryRoom::process() {
  // Never destroyed: detached tasks may still give room back as the process ends.
  static auto* room = new std::shared_ptr<TemporaryRoom>(make({}, system_file_system_calls()));
  return *room;
}

std::shared_ptr<TemporaryRoom> TemporaryRoom::make(Limits limits,
                                                   std::shared_ptr<FileSystemCalls> calls) {
  return std::shared_ptr<TemporaryRoom>(new TemporaryRoom(limits, std::move(calls)));
}

TemporaryRoom::TemporaryRoom(Limits limits, std::shared_ptr<FileSystemCalls> calls)
    : limits_(limits), calls_(std::move(calls)) {}

std::shared_ptr<TemporaryRoom::Holder> TemporaryRoom::holder() {
  return std::make_shared<Holder>(shared_from_this());
}

std::shared_ptr<TemporaryRoom::Holder> TemporaryRoom::holder(const std::string& key) {
  std::lock_guard lock(holders_mutex_);
  std::erase_if(holders_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Holder>& known = holders_[key];
  std::shared_ptr<Holder> holder = known.lock();
  if (!holder) {
    holder = std::make_shared<Holder>(shared_from_this());
    known = holder;
  }
  return holder;
}

Result<TemporaryRoom::Claim> TemporaryRoom::take(const std::shared_ptr<Holder>& holder, int fd,
                                                 std::uint64_t from, std::uint64_t bytes) {
  if (bytes == 0) return Claim();
  // Reserved first: whoever checks after this sees it, so no two pass a bound together.
  holder->held_ += bytes;
  pending_ += bytes;
  const auto undo = [&] {
    holder->held_ -= bytes;
    pending_ -= bytes;
  };
  // Read before the file system is asked, so that what it says is free already excludes it.
  const std::uint64_t allocated_before = allocated_.load();
  const Result<FileSystemSpace> space = calls_->space(fd);
  if (!space) {
    undo();
    return fail(
        subst("could not ask the temporary folder's file system for room ({})", space.error()));
  }
  if (Result<void> fits = check(*holder, *space, allocated_before); !fits) {
    undo();
    return fail(fits.error());
  }
  // Allocated now, the room shows as taken to the file system's next answer. A file system that
  // cannot allocate ahead is trusted with the check alone.
  if (const Result<bool> allocated = calls_->allocate(fd, from, bytes); !allocated) {
    undo();
    return fail(subst("could not make room for a temporary file ({})", allocated.error()));
  }
  allocated_ += bytes;
  pending_ -= bytes;
  return Claim(holder, bytes);
}

Result<void> TemporaryRoom::check(const Holder& holder, const FileSystemSpace& space,
                                  std::uint64_t allocated_before) const {
  // Both read after the reservation: this one and every other made before them.
  const std::uint64_t total = taken();
  const std::uint64_t held = holder.held_.load();
  if (total > limits_.bytes) {
    return fail(subst("the temporary files of this process would pass {} bytes", limits_.bytes));
  }
  const std::uint64_t reserve = space.size / limits_.free_share;
  const std::uint64_t on_disk =
      allocated_before + (space.available > reserve ? space.available - reserve : 0);
  if (total > on_disk) {
    return fail(
        subst("the temporary folder's file system would keep less than 1/{} of its size free",
              limits_.free_share));
  }
  const std::uint64_t room = std::min(limits_.bytes, on_disk);
  if (held > room - total) {
    return fail(
        subst("one reader would hold more of the room for temporary files ({} bytes) "
              "than is left free",
              room));
  }
  return {};
}

}  // namespace vemo
