/*
 * Keeps one shared value per type in a map guarded by one mutex, so registration and lookup may
 * run from any thread.
 */
#include "framework/managed_state.hpp"

namespace vemo::fw {

bool ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry untouched, so a second registration returns false and its
  // value is released.
  return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedState::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

}  // namespace vemo::fw
