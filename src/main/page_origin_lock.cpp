/*
 * Holds one optional origin behind a mutex in a shared block, so every copy of the lock reads and
 * replaces the same value. Each accessor holds the mutex for its whole body.
 */
#include "main/page_origin_lock.hpp"

namespace vemo::shell {

PageOriginLock::PageOriginLock() : shared_(std::make_shared<Shared>()) {}

void PageOriginLock::store(std::string origin) const {
  std::lock_guard lock(shared_->mutex);
  shared_->origin = std::move(origin);
}

bool PageOriginLock::begins_with_origin(std::string_view text) const {
  std::lock_guard lock(shared_->mutex);
  // Before any store no text matches, not even an empty one.
  return shared_->origin && text.starts_with(*shared_->origin);
}

std::optional<std::string> PageOriginLock::origin() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->origin;
}

}  // namespace vemo::shell
