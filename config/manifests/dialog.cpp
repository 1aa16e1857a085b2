#include "config/manifest_rules.hpp"
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

// Asking and confirming are both served by the one message box, so "ask" and "confirm" are
// names of permissions only: each allows or denies "message".
AccessManifest dialog_manifest() {
  AccessManifest manifest =
      rule_manifest({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  for (const std::string_view kind : {"ask", "confirm"}) {
    add_permission(manifest, allow_identifier(kind), {"message"}, {});
    add_permission(manifest, deny_identifier(kind), {}, {"message"});
  }
  return manifest;
}

}  // namespace vemo::config
