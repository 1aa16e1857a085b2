#include "config/manifests.hpp"

#include "config/manifest_rules.hpp"

namespace vemo::config {

AccessManifest app_command_manifest() {
  AccessManifest manifest;
  add_rule_permissions(
      manifest, {"ask_local_network", "choose_books_or_folders", "choose_folders", "open_external",
                 "restart_app", "sharing_proof", "take_opened", "update_now", "update_state"});
  return manifest;
}

std::map<std::string, AccessManifest> build_manifests() {
  std::map<std::string, AccessManifest> manifests;
  manifests.emplace("__app-acl__", app_command_manifest());
  return manifests;
}

}  // namespace vemo::config
