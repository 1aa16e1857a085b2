#pragma once
// The checks a kept download passes before it replaces the running bundle: the release's
// signature, a gzip-compressed tar archive holding exactly one tidy "<name>.app" folder, and an
// XML Info.plist naming the release's version, newer than this build.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/semver.hpp"
#include "framework/app_handle.hpp"
#include "update/exchange_as_administrator.hpp"
#include "update/release.hpp"

namespace vemo::update {

// The checks alone: the bundle folder's name, or the refusal text.
Result<std::string> vet_download(std::string_view pubkey, const Release& release,
                                 const config::SemVer& running, std::string_view bytes);

// The checks, then the install over the running bundle. Writes no log and changes no status;
// what a step with administrator rights wrote last goes to `step_lines`.
Result<InPlace> vet_and_install_download(const fw::AppHandle& app, const Release& release,
                                         const config::SemVer& running, std::string_view bytes,
                                         const StepLines& step_lines = {});

}  // namespace vemo::update
