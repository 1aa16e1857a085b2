#include "config/manifest_rules.hpp"
#include "config/manifests/family_manifests.hpp"

namespace vemo::config {

// Each member is "<manifest key>:<group>", naming another manifest's default group.
AccessManifest core_manifest() {
  AccessManifest manifest;
  manifest.default_group =
      default_group({"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"});
  return manifest;
}

}  // namespace vemo::config
