#pragma once
// Puts a vetted release archive in place: unpacks it into a fresh folder inside the temporary
// folder (plain files, folders and links that stay inside the bundle only) and exchanges the new
// bundle with the running one in one step. When the bundle's folder refuses the exchange, a step
// with administrator rights through pkexec puts in place a copy of exactly what was unpacked.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/bundle_manifest.hpp"
#include "update/exchange_as_administrator.hpp"

namespace vemo::update {

// What unpacking may take. A real bundle unpacks to about 100-300 MB.
struct UnpackLimits {
  // The most the unpacked entries may take together, every entry counted in whole 4 KiB blocks.
  std::uint64_t max_bytes = std::uint64_t{2} << 30;
  // What must stay free on the volume of the folder unpacked into.
  std::uint64_t min_free_bytes = std::uint64_t{256} << 20;
};

// `bundle_name` is the archive's one "<name>.app" folder; `running_bundle` the bundle to replace.
// The old bundle is removed afterwards as far as it can be; so is everything unpacked when the
// install fails. What a step with administrator rights wrote last goes to `step_lines`, and why it
// could not remove the old bundle, if so, comes with the outcome.
Result<InPlace> install_bundle(std::string_view bytes, const std::string& bundle_name,
                               const std::filesystem::path& running_bundle,
                               const std::filesystem::path& temporary,
                               const UnpackLimits& limits = {}, const StepLines& step_lines = {});

// Unpacks into `destination` (which must exist), refusing absolute names, "..", links whose
// target leaves the top folder they lie in (the bundle), hard links, special files, and an entry
// that would pass `limits`, before writing what its header declares. Tells what it wrote, every
// folder it made included. On a refusal, what was written stays for the caller to remove.
Result<BundleManifest> unpack_archive(std::string_view bytes,
                                      const std::filesystem::path& destination,
                                      const UnpackLimits& limits = {});

}  // namespace vemo::update
