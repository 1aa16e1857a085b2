/*
 * Builds the compiled-in configuration from constants, choosing the release address and updater
 * key by whether a test key was defined at build time. The updater settings go into the plug-in
 * map as an object with an "endpoints" array and a "pubkey" string, the shape that updater_pubkey
 * reads back. Package details reuse the same version text, parsed as a semantic version. The
 * per-user folders are fixed paths under the home folder.
 */
#include "config/app_config.hpp"

namespace vemo::config {

namespace {

constexpr const char* kProductName = "Vemo One";
constexpr const char* kVersion = "0.7.2";
constexpr const char* kBundleIdentifier = "one.vemo.desktop";
#ifdef VEMO_TEST_UPDATE_KEY
// A test build (VEMO_TRUST_TEST_UPDATE_KEY): the test key and the loopback update host.
constexpr const char* kReleaseAddress = VEMO_TEST_RELEASE_ADDRESS;
// Both test values come from build definitions, so a test build needs both defined together.
constexpr const char* kUpdaterPublicKey = VEMO_TEST_UPDATE_KEY;
#else
constexpr const char* kReleaseAddress = "https://updates.vemo.one/latest.json";

// base64 of the minisign public-key file (key id 3F05D7B24B294E99). Only the public half lives
// in the repository.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNGMDVEN0IyNEIyOTRFOTkKUldTWlRpbExzdGNG"
    "UDlGV3hHSUFvdnRySm1Ja3dtS1gyaXZOeUV5YmhSZmhDTjR3emhEeUZ2a0MK";
#endif

}  // namespace

// Only "updater" is placed in the plug-in map, so updater_configured is true for every build made
// here.
AppConfig make_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version_text = kVersion;
  config.bundle_identifier = kBundleIdentifier;
  config.frontend_dist = FrontendSource{FrontendSource::Kind::folder, "../ui"};
  config.bundle_icons = {"icons/icon.icns", "icons/icon.png"};

  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({kReleaseAddress});
  updater["pubkey"] = kUpdaterPublicKey;
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

// The authors field is left empty; the name, version and description come from the constants
// above.
Result<PackageDetails> make_package_details() {
  auto version = SemVer::parse(kVersion);
  if (!version) return fail(version.error());
  return PackageDetails{kProductName, std::move(*version), "", "Desktop shell for Vemo Reader",
                        "vemo-reader"};
}

bool updater_configured(const AppConfig& config) {
  return config.plugins.contains("updater");
}

Result<std::string> updater_pubkey(const AppConfig& config) {
  const auto section = config.plugins.find("updater");
  if (section != config.plugins.end() && section->second.is_object()) {
    const auto key = section->second.find("pubkey");
    if (key != section->second.end() && key->is_string()) return key->get<std::string>();
  }
  return fail("this build has no updater key");
}

// For example, a home of /home/a, UserFolder::cache and the identifier give
// /home/a/Library/Caches/ followed by the identifier.
std::filesystem::path user_folder(const std::filesystem::path& home, UserFolder kind,
                                  const std::string& bundle_identifier) {
  switch (kind) {
    case UserFolder::data:
      return home / "Library" / "Application Support" / bundle_identifier;
    case UserFolder::cache:
      return home / "Library" / "Caches" / bundle_identifier;
    case UserFolder::log:
      return home / "Library" / "Logs" / bundle_identifier;
  }
  // Reached only for a value outside the three enumerators; the caller then gets an empty path.
  return {};
}

}  // namespace vemo::config
