#pragma once
// The bundle exchange for a folder that refuses this user: one fixed program run through pkexec,
// the two paths its only arguments. With administrator rights it gives the unpacked bundle the
// running bundle's owner and takes every write bit but the owner's (never following a link),
// exchanges the two in one step and removes the old bundle, which the user may not be able to.

#include <filesystem>

#include "base/result.hpp"

namespace vemo::update {

// `fresh` is the unpacked bundle in the temporary folder, `running` the bundle it replaces.
// Fails when the rights are refused or the step could not be done; before the exchange, the
// running bundle then stays as it was.
Result<void> exchange_as_administrator(const std::filesystem::path& fresh,
                                       const std::filesystem::path& running);

}  // namespace vemo::update
