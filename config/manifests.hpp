#pragma once
// The permission manifests: the catalogue from which the grant table was resolved.

#include <map>
#include <string>

#include "config/access_rules.hpp"

namespace vemo::config {

// Every manifest, by manifest key.
std::map<std::string, AccessManifest> build_manifests();

// "__app-acl__": an allowing and a denying permission for each of the application's own
// commands, and no default group.
AccessManifest app_command_manifest();

}  // namespace vemo::config
