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
    add_allow_permission(manifest, allow_identifier(kind), {"message"});
    PermissionEntry deny;
    deny.identifier = deny_identifier(kind);
    deny.denied_commands = {"message"};
    std::string key = deny.identifier;
    manifest.permissions.insert_or_assign(std::move(key), std::move(deny));
  }
  return manifest;
}

}  // namespace vemo::config
