#pragma once
// The user's own library: a copy of the starter library in the data folder, made at the first
// launch and never overwritten afterwards.

#include <filesystem>

#include "base/result.hpp"
#include "main/reader_paths.hpp"

namespace vemo::shell {

// The library the server is to open. A library named in the environment is used in place.
// Otherwise `data_folder` (the framework's answer) is created (0777 before the umask), made
// private (0700) at every launch, and its "library.sqlite3" is copied from the starter when it
// does not exist. The error is the detail of the failed step, as the fatal dialog shows it.
Result<std::filesystem::path> prepare_working_library(
    const ReaderPaths& paths, const Result<std::filesystem::path>& data_folder);

// Copies `from` to `to`, which must not exist: a copy-on-write clone where the file system
// allows it, else a plain copy; `to` gets `from`'s permission bits. Nothing is left at `to` when
// the copy fails. The error is the system's text.
Result<void> copy_starter_library(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace vemo::shell
