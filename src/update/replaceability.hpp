#pragma once
// Whether the running copy can be replaced where it runs: it must be a bundle
// ("<name>.app/Contents/MacOS/<program>") in a folder that takes a new bundle, on the same volume
// as the temporary folder the update is unpacked in. A program outside a bundle counts as
// replaceable (nothing would be swapped).

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/temporary_file.hpp"

namespace vemo::update {

// The running program's path as the system reports it.
Result<std::filesystem::path> running_executable();

// The folder three levels above the executable when its extension is exactly "app".
std::optional<std::filesystem::path> running_app_bundle(const std::filesystem::path& executable);

// Creates and removes ".vemo-one-update-check-<pid>" in the folder; the errno of a failed
// creation, or 0.
int probe_folder_writable(const std::filesystem::path& folder);

// Nothing when replaceable, else the reason.
std::optional<std::string> check_replaceable();
std::optional<std::string> check_replaceable_at(const Result<std::filesystem::path>& executable);

}  // namespace vemo::update
