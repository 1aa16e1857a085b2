#include "config/manifests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace vemo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::map<std::string, AccessManifest>& manifests() {
  static const auto built = build_manifests();
  return built;
}

const AccessManifest& manifest(const std::string& key) {
  const auto found = manifests().find(key);
  if (found == manifests().end()) ADD_FAILURE() << "no manifest " << key;
  static const AccessManifest none;
  return found == manifests().end() ? none : found->second;
}

std::vector<std::string> permission_ids(const AccessManifest& m) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : m.permissions)
    ids.push_back(id);
  return ids;
}

std::string hyphenated(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

TEST(Manifests, KeysInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests())
    keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                        "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                        "dialog", "updater", "window-state"));
}

TEST(Manifests, TotalsAcrossAllManifests) {
  std::size_t permissions = 0, groups = 0;
  for (const auto& [key, m] : manifests()) {
    permissions += m.permissions.size();
    groups += m.groups.size() + (m.default_group ? 1 : 0);
  }
  EXPECT_EQ(manifests().size(), 14u);
  EXPECT_EQ(permissions, 372u);
  EXPECT_EQ(groups, 13u);
}

TEST(Manifests, SizesAndEndsOfEachManifest) {
  struct Case {
    const char* key;
    std::size_t permissions;
    const char* first_permission;  // nullptr: none
    const char* last_permission;
    std::size_t members;  // 0 with nullptr ends: no default group
    const char* first_member;
    const char* last_member;
  };
  const Case cases[] = {
      {"__app-acl__", 18, "allow-ask-local-network", "deny-update-state", 0, nullptr, nullptr},
      {"core", 0, nullptr, nullptr, 9, "core:path:default", "core:tray:default"},
      {"core:app", 32, "allow-app-hide", "deny-version", 8, "allow-version",
       "allow-supports-multiple-windows"},
      {"core:event", 8, "allow-emit", "deny-unlisten", 4, "allow-listen", "allow-emit-to"},
      {"core:image", 10, "allow-from-bytes", "deny-size", 5, "allow-new", "allow-size"},
      {"core:menu", 44, "allow-append", "deny-text", 22, "allow-new", "allow-set-icon"},
      {"core:path", 16, "allow-basename", "deny-resolve-directory", 8, "allow-resolve-directory",
       "allow-is-absolute"},
      {"core:resources", 2, "allow-close", "deny-close", 1, "allow-close", "allow-close"},
      {"core:tray", 24, "allow-get-by-id", "deny-set-visible", 12, "allow-new",
       "allow-set-show-menu-on-left-click"},
      {"core:webview", 36, "allow-clear-all-browsing-data", "deny-webview-size", 4,
       "allow-get-all-webviews", "allow-internal-toggle-devtools"},
      {"core:window", 158, "allow-activity-name", "deny-unminimize", 28, "allow-get-all-windows",
       "allow-internal-toggle-maximize"},
      {"dialog", 10, "allow-ask", "deny-save", 3, "allow-message", "allow-open"},
      {"updater", 8, "allow-check", "deny-install", 4, "allow-check", "allow-download-and-install"},
      {"window-state", 6, "allow-filename", "deny-save-window-state", 3, "allow-filename",
       "allow-save-window-state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& m = manifest(c.key);
    ASSERT_EQ(m.permissions.size(), c.permissions);
    if (c.first_permission) {
      EXPECT_EQ(m.permissions.begin()->first, c.first_permission);
      EXPECT_EQ(m.permissions.rbegin()->first, c.last_permission);
    }
    if (!c.first_member) {
      EXPECT_FALSE(m.default_group.has_value());
      continue;
    }
    ASSERT_TRUE(m.default_group.has_value());
    const auto& members = m.default_group->members;
    ASSERT_EQ(members.size(), c.members);
    EXPECT_EQ(members.front(), c.first_member);
    EXPECT_EQ(members.back(), c.last_member);
  }
}

// What every manifest shares: keys equal identifiers, one command per permission in one list,
// optional members absent, one "default" group with an empty description and no deny member.
TEST(Manifests, ShapeOfEveryEntryAndGroup) {
  for (const auto& [key, m] : manifests()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(m.groups.empty());
    EXPECT_FALSE(m.scope_schema.has_value());
    bool seen_deny = false;
    for (const auto& [id, entry] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(entry.identifier, id);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      EXPECT_FALSE(allow && seen_deny) << "an allow permission after a deny permission";
      seen_deny = seen_deny || !allow;
      const auto& named = allow ? entry.allowed_commands : entry.denied_commands;
      const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(id.find('_'), std::string::npos);
      EXPECT_EQ(named[0].find('-'), std::string::npos);
      EXPECT_FALSE(entry.description.has_value());
      EXPECT_FALSE(entry.scope_allowed.has_value());
      EXPECT_FALSE(entry.scope_denied.has_value());
      EXPECT_FALSE(entry.target_platforms.has_value());
      EXPECT_FALSE(entry.version_number.has_value());
    }
    if (!m.default_group) continue;
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    for (const auto& member : m.default_group->members) {
      if (member.find(':') != std::string::npos) continue;  // another manifest's entry
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(m.permissions.contains(member)) << member;
    }
  }
}

// Each command c has "allow-" + c and "deny-" + c (underscores turned into hyphens), and nothing
// else; only the dialog's "ask" and "confirm" permissions stand outside the rule.
TEST(Manifests, IdentifiersFollowTheRuleExceptDialogAskAndConfirm) {
  for (const auto& [key, m] : manifests()) {
    SCOPED_TRACE(key);
    std::vector<std::string> commands;
    for (const auto& [id, entry] : m.permissions) {
      for (const auto& c : entry.allowed_commands)
        commands.push_back(c);
    }
    std::sort(commands.begin(), commands.end());
    commands.erase(std::unique(commands.begin(), commands.end()), commands.end());

    std::vector<std::string> expected;
    for (const auto& c : commands) {
      expected.push_back("allow-" + hyphenated(c));
      expected.push_back("deny-" + hyphenated(c));
    }
    if (key == "dialog") {
      for (const char* extra : {"allow-ask", "allow-confirm", "deny-ask", "deny-confirm"})
        expected.push_back(extra);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(permission_ids(m), expected);

    for (const auto& [id, entry] : m.permissions) {
      if (key == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm"))) continue;
      const auto& named =
          entry.allowed_commands.empty() ? entry.denied_commands : entry.allowed_commands;
      EXPECT_EQ(id.substr(id.find('-') + 1), hyphenated(named[0])) << id;
    }
  }
}

TEST(Manifests, DialogAskConfirmAndMessageAllServeTheMessageBox) {
  const auto& dialog = manifest("dialog");
  for (const char* kind : {"ask", "confirm", "message"}) {
    SCOPED_TRACE(kind);
    const auto allow = dialog.permissions.find(std::string("allow-") + kind);
    const auto deny = dialog.permissions.find(std::string("deny-") + kind);
    ASSERT_NE(allow, dialog.permissions.end());
    ASSERT_NE(deny, dialog.permissions.end());
    EXPECT_THAT(allow->second.allowed_commands, ElementsAre("message"));
    EXPECT_THAT(deny->second.denied_commands, ElementsAre("message"));
  }
  ASSERT_TRUE(dialog.default_group);
  EXPECT_THAT(dialog.default_group->members,
              ElementsAre("allow-message", "allow-save", "allow-open"));
}

TEST(Manifests, CoreGroupsTheNineCoreDefaultsInItsOwnOrder) {
  const auto& core = manifest("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_group);
  EXPECT_THAT(core.default_group->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
}

TEST(Manifests, AppDefaultGroupHoldsTheToolkitVersionThird) {
  const auto& app = manifest("core:app");
  ASSERT_TRUE(app.default_group);
  EXPECT_THAT(app.default_group->members,
              ElementsAre("allow-version", "allow-name", "allow-toolkit-version",
                          "allow-identifier", "allow-bundle-type", "allow-register-listener",
                          "allow-remove-listener", "allow-supports-multiple-windows"));
  const auto version = app.permissions.find("allow-toolkit-version");
  ASSERT_NE(version, app.permissions.end());
  EXPECT_THAT(version->second.allowed_commands, ElementsAre("toolkit_version"));
  EXPECT_TRUE(app.permissions.contains("deny-toolkit-version"));
}

TEST(Manifests, StartDraggingIsAllowedOutsideTheWindowDefaultGroup) {
  const auto& window = manifest("core:window");
  ASSERT_TRUE(window.default_group);
  const auto& members = window.default_group->members;
  EXPECT_TRUE(window.permissions.contains("allow-start-dragging"));
  for (const char* outside : {"allow-start-dragging", "allow-start-resize-dragging",
                              "allow-set-title", "allow-maximize", "allow-toggle-maximize"}) {
    EXPECT_EQ(std::count(members.begin(), members.end(), outside), 0) << outside;
  }
}

// Permission maps run by unsigned bytes: a prefix first, then the first differing byte decides.
TEST(Manifests, PermissionsIterateInByteOrder) {
  struct Case {
    const char* key;
    std::vector<std::string> run;  // consecutive in iteration
  };
  const Case cases[] = {
      {"core:menu", {"allow-is-checked", "allow-is-enabled", "allow-items"}},
      {"core:menu", {"allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"}},
      {"core:window",
       {"allow-set-shadow", "allow-set-simple-fullscreen", "allow-set-size",
        "allow-set-size-constraints", "allow-set-skip-taskbar"}},
      {"core:webview", {"allow-set-webview-zoom", "allow-webview-close", "allow-webview-hide"}},
      {"core:webview", {"allow-create-webview", "allow-create-webview-window"}},
      {"core:event", {"allow-emit", "allow-emit-to", "allow-listen"}},
      {"updater", {"allow-download", "allow-download-and-install", "allow-install"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto ids = permission_ids(manifest(c.key));
    const auto start = std::find(ids.begin(), ids.end(), c.run.front());
    ASSERT_GE(std::distance(start, ids.end()), std::ptrdiff_t(c.run.size())) << c.run.front();
    EXPECT_EQ(std::vector<std::string>(start, start + std::ptrdiff_t(c.run.size())), c.run);
  }
}

}  // namespace
}  // namespace vemo::config
