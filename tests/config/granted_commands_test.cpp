// The grant table is written out as data; these tests resolve it again from the manifests, so
// the two can never drift apart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/grant_table.hpp"
#include "config/manifests.hpp"

namespace vemo::config {
namespace {

using Manifests = std::map<std::string, AccessManifest>;

// "restart_app" for the application's own commands, "plugin:<family>|<command>" otherwise.
std::string command_key(const std::string& manifest_key, const std::string& command) {
  if (manifest_key == "__app-acl__") return command;
  std::string family = manifest_key;
  if (family.starts_with("core:")) family.erase(0, 5);
  return "plugin:" + family + "|" + command;
}

class Resolver {
 public:
  explicit Resolver(const Manifests& manifests) : manifests_(manifests) {}

  // A member names an entry of the same manifest, or "<manifest key>:<entry>" of another.
  void resolve(const std::string& manifest_key, const std::string& member) {
    const auto colon = member.rfind(':');
    if (colon != std::string::npos) {
      resolve(member.substr(0, colon), member.substr(colon + 1));
      return;
    }
    const auto m = manifests_.find(manifest_key);
    ASSERT_NE(m, manifests_.end()) << manifest_key;
    if (m->second.default_group && member == m->second.default_group->identifier) {
      for (const auto& inner : m->second.default_group->members)
        resolve(manifest_key, inner);
      return;
    }
    const auto entry = m->second.permissions.find(member);
    ASSERT_NE(entry, m->second.permissions.end()) << manifest_key << " " << member;
    EXPECT_TRUE(entry->second.denied_commands.empty()) << member << " denies a command";
    for (const auto& command : entry->second.allowed_commands)
      keys_.push_back(command_key(manifest_key, command));
  }

  std::vector<std::string> keys() const { return keys_; }

 private:
  const Manifests& manifests_;
  std::vector<std::string> keys_;
};

std::vector<std::string> resolved_keys(const Manifests& manifests) {
  Resolver resolver(manifests);
  for (const auto& [id, entry] : manifests.at("__app-acl__").permissions) {
    if (id.starts_with("allow-")) resolver.resolve("__app-acl__", id);
  }
  resolver.resolve("core", "default");
  resolver.resolve("dialog", "default");
  resolver.resolve("core:window", "allow-start-dragging");
  auto keys = resolver.keys();
  std::sort(keys.begin(), keys.end());  // a command resolved twice stays twice and fails below
  return keys;
}

TEST(GrantedCommands, EqualWhatTheManifestsResolveTo) {
  const auto keys = resolved_keys(build_manifests());
  EXPECT_EQ(keys.size(), 105u);
  EXPECT_EQ(keys, granted_command_keys());
}

// Guards the resolver itself: a manifest change that the table does not follow must show.
TEST(GrantedCommands, ResolutionNoticesAManifestThatDrifted) {
  struct Case {
    const char* what;
    void (*change)(Manifests&);
  };
  const Case cases[] = {
      {"a command added to a default group",
       [](Manifests& m) { m.at("core:window").default_group->members.push_back("allow-close"); }},
      {"a command dropped from a default group",
       [](Manifests& m) { m.at("core:event").default_group->members.pop_back(); }},
      {"a permission allowing another command",
       [](Manifests& m) {
         m.at("dialog").permissions.at("allow-open").allowed_commands = {"opens"};
       }},
      {"a core default group no longer referenced",
       [](Manifests& m) { m.at("core").default_group->members.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifests = build_manifests();
    c.change(manifests);
    EXPECT_NE(resolved_keys(manifests), granted_command_keys());
  }
}

TEST(GrantedCommands, NothingFromTheUpdaterOrWindowStatePlugins) {
  const auto keys = granted_command_keys();
  for (const auto& key : keys) {
    EXPECT_FALSE(key.starts_with("plugin:updater|")) << key;
    EXPECT_FALSE(key.starts_with("plugin:window-state|")) << key;
  }
  EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), "plugin:app|toolkit_version"));
  EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), "plugin:window|start_dragging"));
  EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), "plugin:app|exit"));
}

}  // namespace
}  // namespace vemo::config
