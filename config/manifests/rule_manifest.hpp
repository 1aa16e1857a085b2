#pragma once
// A manifest whose permissions all follow the naming rule: an allowing and a denying permission
// for each command, and a "default" group with the given members in the given order.

#include <initializer_list>
#include <string_view>

#include "config/access_rules.hpp"

namespace vemo::config {

AccessManifest rule_manifest(std::initializer_list<std::string_view> commands,
                             std::initializer_list<std::string_view> default_members);

}  // namespace vemo::config
