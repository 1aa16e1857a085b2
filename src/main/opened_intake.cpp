#include "main/opened_intake.hpp"

#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "base/read_json.hpp"
#include "main/opened_list.hpp"

namespace vemo::shell {

std::vector<std::string> parse_opened_items(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the file's format allows none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return {};
  const auto read = read_json(bytes, {kOpenedFileByteLimit});
  if (!read || !read->is_array()) return {};
  const nlohmann::json& value = *read;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return {};
    items.push_back(element.get<std::string>());
  }
  return items;
}

std::vector<std::string> take_opened_file(const std::filesystem::path& cache_folder) {
  const auto path = cache_folder / kOpenedFileName;
  const auto bytes = read_whole_file(path, kOpenedFileByteLimit);
  auto items = bytes ? parse_opened_items(*bytes) : std::vector<std::string>();
  ::unlink(path.c_str());  // a failure, a missing file included, changes nothing
  return items;
}

}  // namespace vemo::shell
