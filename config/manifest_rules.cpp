/*
 * Builds permissions and default groups for an AccessManifest by the allow-/deny- naming rule.
 * hyphenated forms identifiers, add_permission stores one entry keyed by its identifier, and
 * add_rule_permissions pairs an allowing and a denying entry for each command. default_group keeps
 * its members in the order given.
 */
#include "config/manifest_rules.hpp"

#include <algorithm>

namespace vemo::config {

namespace {
std::string hyphenated(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += command;
  // Only the command part is rewritten, from just after the prefix onward, so "emit_to" becomes
  // "allow-emit-to".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}
}  // namespace

std::string allow_identifier(std::string_view command) {
  return hyphenated("allow-", command);
}
std::string deny_identifier(std::string_view command) {
  return hyphenated("deny-", command);
}

void add_permission(AccessManifest& manifest, std::string_view identifier,
                    std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> denied) {
  PermissionEntry entry;
  entry.identifier = std::string(identifier);
  for (const auto command : allowed)
    entry.allowed_commands.emplace_back(command);
  for (const auto command : denied)
    entry.denied_commands.emplace_back(command);
  // The key is copied before entry is moved into the map. A second permission with the same
  // identifier replaces the first one.
  std::string key = entry.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(entry));
}

void add_rule_permissions(AccessManifest& manifest,
                          std::initializer_list<std::string_view> commands) {
  for (const auto command : commands) {
    add_permission(manifest, allow_identifier(command), {command}, {});
    add_permission(manifest, deny_identifier(command), {}, {command});
  }
}

PermissionGroup default_group(std::initializer_list<std::string_view> members) {
  PermissionGroup group;
  group.identifier = "default";
  for (const auto member : members)
    group.members.emplace_back(member);
  return group;
}

}  // namespace vemo::config
