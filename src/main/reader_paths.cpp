#include "main/reader_paths.hpp"

#include <system_error>

#include "main/reader_env.hpp"

namespace vemo::shell {

namespace fs = std::filesystem;

namespace {

fs::path resources_reader_folder(const std::optional<fs::path>& executable) {
  if (!executable) return fs::path("Resources") / "reader";
  const fs::path folder = executable->parent_path();
  // A folder without a parent (the file-system root, or an empty relative folder) stands for
  // itself.
  const fs::path contents = folder.has_relative_path() ? folder.parent_path() : folder;
  return contents / "Resources" / "reader";
}

}  // namespace

ReaderPaths reader_paths_for(const std::optional<std::string>& reader_root,
                             const std::optional<std::string>& reader_library,
                             const std::optional<fs::path>& executable) {
  ReaderPaths paths;
  if (reader_root) {
    paths.root = *reader_root;
    paths.script = paths.root / "scripts" / "serve_reader.py";
    paths.library = paths.root / "out" / "reader" / "corpus169" / "library.sqlite3";
    paths.from_resources = false;
  } else {
    paths.root = resources_reader_folder(executable);
    paths.script = paths.root / "serve_reader.py";
    paths.library = paths.root / "library.sqlite3";
    paths.from_resources = true;
  }
  // A library named in the environment is the user's own choice and is opened where it is, with
  // or without a root; the bundle's starter is never handed to the server in place.
  if (reader_library) {
    paths.library = *reader_library;
    paths.library_from_env = true;
  }
  return paths;
}

ReaderPaths find_reader_paths() {
  std::optional<fs::path> executable;
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) executable = std::move(self);
  return reader_paths_for(env_text("VEMO_READER_ROOT"), env_text("VEMO_READER_LIBRARY"),
                          executable);
}

}  // namespace vemo::shell
