/*
 * Combines add_rule_permissions with default_group. The group's members are stored as given and
 * are not checked against the permissions just added.
 */
#include "config/manifests/rule_manifest.hpp"

#include "config/manifest_rules.hpp"

namespace vemo::config {

AccessManifest rule_manifest(std::initializer_list<std::string_view> commands,
                             std::initializer_list<std::string_view> default_members) {
  AccessManifest manifest;
  add_rule_permissions(manifest, commands);
  manifest.default_group = default_group(default_members);
  return manifest;
}

}  // namespace vemo::config
