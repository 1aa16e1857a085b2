#pragma once
// Taking back the opened-items list that a previous run saved before restarting itself.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::shell {

// The strings of a JSON array of strings, with only space, tab, line feed and carriage return
// allowed around it. Anything else (another value, a non-string element, text after the array,
// invalid JSON or UTF-8, an empty input) gives an empty list: no partial list survives.
std::vector<std::string> parse_opened_items(std::string_view bytes);

// Reads opened.json from the cache folder, deletes it whatever it held (a missing or unreadable
// file, a link, a file that is not regular or one above kOpenedFileByteLimit gives an empty
// list), and returns its items.
std::vector<std::string> take_opened_file(const std::filesystem::path& cache_folder);

}  // namespace vemo::shell
