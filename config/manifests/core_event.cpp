/*
 * The "core:event" manifest has rule permissions for four event commands, and its default group
 * allows all four.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest core_event_manifest() {
  return rule_manifest({"emit", "emit_to", "listen", "unlisten"},
                       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
}

}  // namespace vemo::config
