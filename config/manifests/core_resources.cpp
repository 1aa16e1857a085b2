/*
 * The "core:resources" manifest has a single command, "close", which its default group allows.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest core_resources_manifest() {
  return rule_manifest({"close"}, {"allow-close"});
}

}  // namespace vemo::config
