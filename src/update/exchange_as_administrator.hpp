#pragma once
// The bundle exchange for a folder that refuses this user: one fixed program run through
// /usr/bin/pkexec, its arguments the two paths and the length and SHA-256 of the manifest of what
// was unpacked, which goes sealed on its standard input; it takes no other manifest.
// With administrator rights, in a session of its own and with resource limits of its own, it
// copies the unpacked bundle into a folder of root's beside the running one, checking every entry
// against the manifest (no link followed, no mount left, each file's bytes hashed as they are
// copied), gives the copy the running bundle's owner and the manifest's modes without group or
// other write, exchanges the two in one step and removes the old bundle, which the user may not
// be able to. Whatever differs from the manifest refuses the install. What it writes reaches this
// process over a socket, which no other program can open, and is waited for only while it runs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::update {

// Takes the last lines the step and pkexec wrote, one at a time, once the step has ended.
using StepLines = std::function<void(std::string_view line)>;

// The first line the step writes once it runs. Before it, pkexec's statuses are pkexec's own: a
// refusal of the rights, or the step not started; after it, every status is the step's.
inline constexpr std::string_view kStepBegun = "the step with administrator rights has begun";

// A new bundle in place. When the old one could not be removed after the exchange, why.
struct InPlace {
  std::optional<std::string> old_bundle_kept;
};

// `fresh` is the unpacked bundle in the temporary folder, `running` the bundle it replaces,
// `manifest` the fresh bundle's entries (manifest_text). Fails when the rights are refused, the
// step could not be started, the unpacked bundle cannot be read or differs from the manifest,
// the disk has no room for it, or the step could not be done; the running bundle then stays as it
// was.
Result<InPlace> exchange_as_administrator(const std::filesystem::path& fresh,
                                          const std::filesystem::path& running,
                                          std::string_view manifest, const StepLines& lines = {});

}  // namespace vemo::update
