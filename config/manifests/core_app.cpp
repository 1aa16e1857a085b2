/*
 * The "core:app" manifest has rule permissions for sixteen commands and a default group of eight
 * allow identifiers.
 */
#include "config/manifest_rules.hpp"
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"
#include "config/names.hpp"

namespace vemo::config {

AccessManifest core_app_manifest() {
  // This identifier is derived from the shared constant, so "toolkit_version" gives
  // "allow-toolkit-version" and always follows that spelling.
  const std::string toolkit_version = allow_identifier(kToolkitVersionCommand);
  return rule_manifest(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
       "fetch_data_store_identifiers", "identifier", "name", "register_listener",
       "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
       "supports_multiple_windows", kToolkitVersionCommand, "version"},
      {"allow-version", "allow-name", toolkit_version, "allow-identifier", "allow-bundle-type",
       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});
}

}  // namespace vemo::config
