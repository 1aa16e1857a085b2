#pragma once
// Small executable scripts that stand in for an interpreter running the reading server.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vemo::test {

// Writes an executable script and returns its path.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
  return path;
}

// A shell script that runs `body`; its own process id is written to `pid_file` first.
inline std::filesystem::path fake_server(const std::filesystem::path& path, const std::string& body,
                                         const std::filesystem::path& pid_file = {}) {
  std::string text = "#!/bin/sh\n";
  if (!pid_file.empty()) text += "echo $$ > '" + pid_file.string() + "'\n";
  return write_script(path, text + body + "\n");
}

}  // namespace vemo::test
