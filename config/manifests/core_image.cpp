/*
 * The "core:image" manifest has rule permissions for five image commands, and its default group
 * allows every one.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest core_image_manifest() {
  return rule_manifest(
      {"from_bytes", "from_path", "new", "rgba", "size"},
      {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"});
}

}  // namespace vemo::config
