/*
 * Lists, in the order they are tried, the Python interpreters that may run the reading server; an
 * override replaces the whole list.
 */
#include "main/interpreter_candidates.hpp"

#include "main/reader_env.hpp"

namespace vemo::shell {

std::vector<std::string> interpreter_candidates(const ReaderPaths& paths,
                                                const std::optional<std::string>& override) {
  // An override, even an empty string, yields a one-entry list and skips every other place.
  if (override) return {*override};
  std::vector<std::string> candidates;
  if (paths.from_resources) {
    // The bundle keeps its python beside the reader folder: Resources/python/bin/python3.
    candidates.push_back((paths.root.parent_path() / "python" / "bin" / "python3").string());
  }
  // The bare "python3" comes last and is left to the search path.
  for (const char* place :
       {"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3", "python3"}) {
    candidates.emplace_back(place);
  }
  return candidates;
}

std::vector<std::string> interpreter_candidates(const ReaderPaths& paths) {
  return interpreter_candidates(paths, env_text("VEMO_READER_PYTHON"));
}

}  // namespace vemo::shell
