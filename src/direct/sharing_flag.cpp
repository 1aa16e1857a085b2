#include "direct/sharing_flag.hpp"

#include <utility>

namespace vemo::direct {

Sharing::Watch::Watch(std::shared_ptr<Sharing> sharing, std::uint64_t id)
    : sharing_(std::move(sharing)), id_(id) {}

Sharing::Watch::Watch(Watch&& other) noexcept
    : sharing_(std::move(other.sharing_)), id_(other.id_) {}

Sharing::Watch::~Watch() {
  if (!sharing_) return;
  std::function<void()> dropped;
  {
    std::lock_guard lock(sharing_->mutex_);
    const auto watcher = sharing_->watchers_.find(id_);
    if (watcher == sharing_->watchers_.end()) return;
    dropped = std::move(watcher->second);
    sharing_->watchers_.erase(watcher);
  }
  // What the function holds goes outside the lock.
}

void Sharing::end() {
  if (!on_.exchange(false)) return;
  std::map<std::uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    watchers.swap(watchers_);
  }
  for (const auto& [id, ended] : watchers)
    ended();
}

Sharing::Watch Sharing::on_end(std::function<void()> ended) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock: a turn-off that comes later finds the watcher in the list.
    if (on_.load()) {
      id = ++next_id_;
      watchers_.emplace(id, std::move(ended));
    }
  }
  if (id == 0) ended();
  return Watch(shared_from_this(), id);
}

}  // namespace vemo::direct
