/*
 * The "window-state" manifest has rule permissions for three commands, and its default group
 * allows all three.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest window_state_manifest() {
  return rule_manifest({"filename", "restore_state", "save_window_state"},
                       {"allow-filename", "allow-restore-state", "allow-save-window-state"});
}

}  // namespace vemo::config
