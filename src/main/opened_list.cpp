/*
 * Keeps a process-wide, mutex-guarded list of opened items that the page drains with take, and
 * saves it across a self-restart as a compact JSON array in opened.json. add, take and copy each
 * hold the mutex for their whole body, so a save that copies the list never sees half a batch.
 */
#include "main/opened_list.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "framework/paths.hpp"

namespace vemo::shell {

void OpenedList::add(const std::vector<std::string>& items) {
  std::lock_guard lock(mutex_);
  for (const auto& item : items) {
    // Each item is found by a linear search. For example, adding ["a","b","a"] to ["b"] gives
    // ["b","a"].
    if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
  }
}

std::vector<std::string> OpenedList::take() {
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  // Swapping leaves items_ empty and moves the strings out without copying them.
  taken.swap(items_);
  return taken;
}

std::vector<std::string> OpenedList::copy() const {
  std::lock_guard lock(mutex_);
  return items_;
}

OpenedList& opened_list() {
  // A function-local static, so the language makes its first-use construction thread-safe.
  static OpenedList list;
  return list;
}

void add_opened_items(const std::vector<std::string>& items) {
  opened_list().add(items);
}

std::vector<std::string> take_opened() {
  return opened_list().take();
}

std::optional<std::string> serialize_opened_items(const std::vector<std::string>& items) {
  // dump throws on a string that is not valid UTF-8, which this turns into nothing.
  try {
    return nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // an item that is not UTF-8
  }
}

void save_opened_list(const OpenedList& list,
                      const std::optional<std::filesystem::path>& cache_folder) {
  if (!cache_folder) return;
  const auto items = list.copy();
  const auto target = *cache_folder / kOpenedFileName;
  std::error_code ignored;
  if (items.empty()) {
    // An empty list removes the old file so the next run takes back no stale items; a missing file
    // is not an error.
    std::filesystem::remove(target, ignored);
    return;
  }
  std::filesystem::create_directories(*cache_folder, ignored);
  const auto text = serialize_opened_items(items);
  if (!text) return;
  (void)write_atomically(target, *text);
}

void save_opened_list(const fw::AppHandle& app) {
  save_opened_list(opened_list(), value_if_ok(fw::app_cache_dir(app)));
}

}  // namespace vemo::shell
