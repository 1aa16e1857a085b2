#pragma once
// Files of the source tree, for tests (the test runner sets VEMO_SOURCE_DIR).

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/read_file.hpp"

namespace vemo::test {

inline std::string source_path(const std::string& relative) {
  const char* root = std::getenv("VEMO_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("VEMO_SOURCE_DIR is not set");
  return std::string(root) + "/" + relative;
}

// The file's bytes; a file that cannot be read fails the test that asked.
inline std::string source_file_text(const std::string& relative) {
  auto text = read_whole_file(source_path(relative), 64 << 20);
  if (!text) throw std::runtime_error("cannot read " + relative);
  return std::move(*text);
}

}  // namespace vemo::test
