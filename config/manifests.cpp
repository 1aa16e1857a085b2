/*
 * Gathers every permission manifest under its key. The application's own commands get rule
 * permissions only, and each framework or plug-in family comes from its own builder.
 */
#include "config/manifests.hpp"

#include "config/manifest_rules.hpp"
#include "config/manifests/family_manifests.hpp"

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
  // emplace would keep the first value of a repeated key, and each key here appears once. The map
  // orders keys by byte order, not by insertion order.
  manifests.emplace("__app-acl__", app_command_manifest());
  manifests.emplace("core", core_manifest());
  manifests.emplace("core:app", core_app_manifest());
  manifests.emplace("core:event", core_event_manifest());
  manifests.emplace("core:image", core_image_manifest());
  manifests.emplace("core:menu", core_menu_manifest());
  manifests.emplace("core:path", core_path_manifest());
  manifests.emplace("core:resources", core_resources_manifest());
  manifests.emplace("core:tray", core_tray_manifest());
  manifests.emplace("core:webview", core_webview_manifest());
  manifests.emplace("core:window", core_window_manifest());
  manifests.emplace("dialog", dialog_manifest());
  manifests.emplace("updater", updater_manifest());
  manifests.emplace("window-state", window_state_manifest());
  return manifests;
}

}  // namespace vemo::config
