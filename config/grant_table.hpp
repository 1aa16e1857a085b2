#pragma once
// The granted commands: what a page may invoke, resolved ahead of time from the manifests.
// Every key holds the same three grants, all in the window "reader": the application's own
// pages, then plain-http pages on 127.0.0.1, then on localhost, on any port.

#include <string>
#include <vector>

#include "config/access_rules.hpp"

namespace vemo::config {

// The granted command keys, in byte order.
std::vector<std::string> granted_command_keys();

// Compiles every pattern; a pattern that does not compile panics (all of them are constants).
GrantTable build_grant_table();

}  // namespace vemo::config
