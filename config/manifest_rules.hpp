#pragma once
// The rule by which most permissions are formed: for a command c, "allow-" + c with every "_"
// turned into "-" allows c alone, and "deny-" + the same text denies c alone.

#include <initializer_list>
#include <string>
#include <string_view>

#include "config/access_rules.hpp"

namespace vemo::config {

std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Adds the allowing and the denying permission of each command.
void add_rule_permissions(AccessManifest& manifest,
                          std::initializer_list<std::string_view> commands);

// Adds one permission by its identifier and the commands it allows and denies, for the few
// identifiers that do not follow the rule.
void add_permission(AccessManifest& manifest, std::string_view identifier,
                    std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> denied);

// A "default" group with an empty description and the members in the order given.
PermissionGroup default_group(std::initializer_list<std::string_view> members);

}  // namespace vemo::config
