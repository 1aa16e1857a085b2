#pragma once
// The manifests of the framework's core families, of the "core" aggregate and of the plug-ins,
// each built from a compact table: its commands and its default group's members, in the group's
// own order.

#include "config/access_rules.hpp"

namespace vemo::config {

AccessManifest core_manifest();  // "core": no permissions; groups the nine core defaults
AccessManifest core_app_manifest();
AccessManifest core_event_manifest();
AccessManifest core_image_manifest();
AccessManifest core_menu_manifest();
AccessManifest core_path_manifest();
AccessManifest core_resources_manifest();
AccessManifest core_tray_manifest();
AccessManifest core_webview_manifest();
AccessManifest core_window_manifest();
AccessManifest dialog_manifest();
AccessManifest updater_manifest();
AccessManifest window_state_manifest();

}  // namespace vemo::config
