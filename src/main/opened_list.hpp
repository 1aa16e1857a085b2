#pragma once
// The items opened with the application through the system, held until the page takes them and
// handed across a self-restart in opened.json in the cache folder.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vemo::fw {
class AppHandle;
}

namespace vemo::shell {

inline constexpr const char* kOpenedFileName = "opened.json";
// A larger opened.json is read as no file: thousands of long paths still fit.
inline constexpr std::size_t kOpenedFileByteLimit = 8 << 20;

// An ordered list of texts without repeats (compared byte for byte), in first-added order.
class OpenedList {
 public:
  // Appends each text not yet in the list; texts earlier in the same batch count as in it.
  void add(const std::vector<std::string>& items);
  // Empties the list and gives what it held.
  std::vector<std::string> take();
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The process-wide list, created empty on first use.
OpenedList& opened_list();

void add_opened_items(const std::vector<std::string>& items);
std::vector<std::string> take_opened();

// The list as opened.json holds it: a compact JSON array of strings. Nothing when an item is not
// valid UTF-8.
std::optional<std::string> serialize_opened_items(const std::vector<std::string>& items);

// Writes the list to opened.json in the cache folder (atomically, creating the folder), or
// removes that file when the list is empty. Leaves the list as it is. Every failure is silent;
// without a cache folder nothing happens.
void save_opened_list(const OpenedList& list,
                      const std::optional<std::filesystem::path>& cache_folder);

// The process-wide list into the application's cache folder; called just before a self-restart.
void save_opened_list(const fw::AppHandle& app);

}  // namespace vemo::shell
