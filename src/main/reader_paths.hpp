#pragma once
// Where the reading server's script and starter library are.

#include <filesystem>
#include <optional>
#include <string>

namespace vemo::shell {

struct ReaderPaths {
  std::filesystem::path root;     // the reader folder
  std::filesystem::path script;   // the server script
  std::filesystem::path library;  // the starter library, then the working library
  bool from_resources = false;    // the folder is the bundle's own, not one the environment named
  // VEMO_READER_LIBRARY named the library: it is used in place, never copied.
  bool library_from_env = false;
};

// From VEMO_READER_ROOT / VEMO_READER_LIBRARY (each only when set and valid UTF-8) and the path
// of the running executable (none when it cannot be obtained). Nothing needs to exist.
// Without a root, the folder is the bundle's Contents/Resources/reader beside Contents/MacOS.
ReaderPaths reader_paths_for(const std::optional<std::string>& reader_root,
                             const std::optional<std::string>& reader_library,
                             const std::optional<std::filesystem::path>& executable);

// reader_paths_for with this process's environment and executable.
ReaderPaths find_reader_paths();

}  // namespace vemo::shell
