#pragma once
// The records of the access rules: permission manifests (the catalogue) and the grant table
// (what the dispatcher admits). Every map is ordered by the unsigned bytes of its keys.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/glob_pattern.hpp"
#include "config/url_pattern.hpp"

namespace vemo::config {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;  // command names as the family names them
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
  std::optional<std::vector<std::uint8_t>> target_platforms;
  std::optional<std::uint64_t> version_number;  // never 0 when present
};

struct PermissionGroup {
  std::string identifier;
  std::string description;  // present, possibly empty
  std::vector<std::string>
      members;  // in an order of their own; "manifest:entry" names another manifest
};

struct AccessManifest {
  std::optional<PermissionGroup> default_group;  // absent differs from empty
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<nlohmann::json> scope_schema;
};

// Which pages a grant applies to: the application's own pages, or addresses matching a pattern.
struct LocalOrigin {};
struct RemoteOrigin {
  UrlPattern url_pattern;
};
using InvokeOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  InvokeOrigin origin;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

// Scope data a grant may point to; no grant of this application names one.
struct ScopeEntry {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeEntry> command_scopes;
  std::map<std::string, ScopeEntry> global_scopes;
  bool checks_app_commands = true;
};

// A lock-guarded store kept for the dispatcher's use with a scope; starts empty.
struct ScopeStore {
  std::mutex mutex;
  std::map<std::string, nlohmann::json> values;
};

struct AccessRules {
  std::map<std::string, AccessManifest> manifests;
  GrantTable grant_table;
  std::map<std::uint64_t, std::unique_ptr<ScopeStore>> command_scope_state;
  std::unique_ptr<ScopeStore> global_scope_state = std::make_unique<ScopeStore>();
};

}  // namespace vemo::config
