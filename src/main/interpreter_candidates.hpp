#pragma once
// The Python interpreters that may run the reading server, in the order they are tried.

#include <optional>
#include <string>
#include <vector>

#include "main/reader_paths.hpp"

namespace vemo::shell {

// `override` is VEMO_READER_PYTHON when set and valid UTF-8: then it alone, even when empty.
// Otherwise the bundle's own python (only for a reader folder from the resources), then the
// usual system places, then "python3" from the search path.
std::vector<std::string> interpreter_candidates(const ReaderPaths& paths,
                                                const std::optional<std::string>& override);

// The same with this process's VEMO_READER_PYTHON.
std::vector<std::string> interpreter_candidates(const ReaderPaths& paths);

}  // namespace vemo::shell
