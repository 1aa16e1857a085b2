#pragma once
// The temporary folder, and files in it that have no name, so that nothing of them stays behind
// once their descriptor is closed, however the process ends.

#include <filesystem>

#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace vemo {

// TMPDIR when set, else /tmp.
std::filesystem::path temporary_folder();

// A new file in `folder` that no name leads to, open for reading and writing by this user alone.
// Fails where the folder's file system cannot make one.
Result<OwnedFd> open_unnamed_file(const std::filesystem::path& folder);

}  // namespace vemo
