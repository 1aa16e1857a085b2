/*
 * The "updater" manifest has rule permissions for four update commands, and its default group
 * allows all four.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest updater_manifest() {
  return rule_manifest(
      {"check", "download", "download_and_install", "install"},
      {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
}

}  // namespace vemo::config
