#pragma once
// The update folder and the records that hand a download, or a failed install, over to a later
// run: update.bin + update.json (KeptDownload) and install-failed.json (FailedInstall).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/semver.hpp"
#include "framework/app_handle.hpp"

namespace vemo::update {

struct KeptDownload {
  std::string version;
  std::string signature;
};

struct FailedInstall {
  std::string version;
  std::string error;
};

// <cache folder>/update; nothing when the cache folder is unknown. Neither made nor tested.
std::optional<std::filesystem::path> update_folder(const fw::AppHandle& app);

// The strict read form of both records: one object (the two names once each, string values,
// other members skipped) or an array of exactly two strings, with JSON white space around it.
std::optional<KeptDownload> parse_kept_download(std::string_view text);
std::optional<FailedInstall> parse_failed_install(std::string_view text);

// Compact JSON, the two members in field order.
std::string kept_download_json(const KeptDownload& record);
std::string failed_install_json(const FailedInstall& record);

std::optional<KeptDownload> read_kept_download(const std::filesystem::path& folder);
std::optional<FailedInstall> read_failed_install(const std::filesystem::path& folder);

// The kept record when its version is newer than the running one; update.bin is not looked at.
std::optional<KeptDownload> kept_download_if_newer(const std::filesystem::path& folder,
                                                   const config::SemVer& running);

// <folder>/update.bin when the kept record names exactly this release and the file verifies
// against the release's signature with the key.
std::optional<std::filesystem::path> find_kept_download(const std::filesystem::path& folder,
                                                        std::string_view pubkey,
                                                        std::string_view version,
                                                        std::string_view signature);

// Removes update.bin, update.bin.part, update.json and update.json.part, ignoring failures.
void discard_download(const std::filesystem::path& folder);

// True when the text is a semantic version strictly after the running one (build metadata
// breaks ties).
bool is_newer_version(const config::SemVer& running, std::string_view text);

}  // namespace vemo::update
