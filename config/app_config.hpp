#pragma once
// The configuration compiled into the program and the package details. Built once from
// literals; read-only afterwards.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/semver.hpp"

namespace vemo::config {

// Where the application's own pages come from: an address, or a folder embedded at build time.
struct FrontendSource {
  enum class Kind { address, folder };
  Kind kind = Kind::folder;
  std::string value;
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  std::string bundle_identifier;
  FrontendSource frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json> plugins;  // plug-in name -> its settings section
};

struct PackageDetails {
  std::string display_name;
  SemVer semantic_version;
  std::string authors;
  std::string description;
  std::string package_name;
};

AppConfig make_app_config();
// Fails only if the version text does not parse.
Result<PackageDetails> make_package_details();

// True exactly when the plug-in map holds "updater"; its content is not looked at.
bool updater_configured(const AppConfig& config);

// The "pubkey" text of the "updater" section, or "this build has no updater key" when there is no
// section, it is not an object, or the member is missing or not a JSON string.
Result<std::string> updater_pubkey(const AppConfig& config);

// The per-user folders, each the bundle identifier under a fixed folder of the home folder.
enum class UserFolder { data, cache, log };
std::filesystem::path user_folder(const std::filesystem::path& home, UserFolder kind,
                                  const std::string& bundle_identifier);

}  // namespace vemo::config
