#pragma once
// Puts a vetted release archive in place: unpacks it into a fresh folder inside the temporary
// folder (plain files, folders and links that stay inside the bundle only) and exchanges the new
// bundle with the running one in one step. When the bundle's folder refuses the exchange, it is
// done with administrator rights through pkexec.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::update {

// `bundle_name` is the archive's one "<name>.app" folder; `running_bundle` the bundle to replace.
// The old bundle is removed afterwards as far as it can be.
Result<void> install_bundle(std::string_view bytes, const std::string& bundle_name,
                            const std::filesystem::path& running_bundle,
                            const std::filesystem::path& temporary);

// Unpacks into `destination` (which must exist), refusing absolute names, "..", links whose
// target leaves the top folder they lie in (the bundle), hard links and special files.
Result<void> unpack_archive(std::string_view bytes, const std::filesystem::path& destination);

}  // namespace vemo::update
