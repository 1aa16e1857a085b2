#pragma once
// The temporary folder, and files in it that have no name, so that nothing of them stays behind
// once their descriptor is closed, however the process ends. Room for such files to grow into
// comes from base/temporary_room.hpp.

#include <filesystem>

#include "base/file_system_calls.hpp"
#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace vemo {

// TMPDIR when set, else /tmp.
std::filesystem::path temporary_folder();

// The folder for large temporary files, which must be files on a disk and not memory: TMPDIR when
// set, else /tmp, or /var/tmp where /tmp keeps its files in memory (tmpfs). Fails, saying why,
// when the folder it would take keeps its files in memory. A folder whose file system cannot be
// asked is taken as it is, to fail when a file is made there.
Result<std::filesystem::path> temporary_folder_on_disk(FileSystemCalls& calls);

// A new file in `folder` that no name leads to, open for reading and writing by this user alone.
// Fails where the folder's file system cannot make one.
Result<OwnedFd> open_unnamed_file(const std::filesystem::path& folder);

}  // namespace vemo
