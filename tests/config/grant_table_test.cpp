#include "config/grant_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vemo::config {
namespace {

TEST(GrantTable, ThreeGrantsPerKeyInOrder) {
  const GrantTable table = build_grant_table();
  ASSERT_EQ(table.allowed.size(), 105u);
  EXPECT_EQ(table.allowed.begin()->first, "ask_local_network");
  EXPECT_EQ(table.allowed.rbegin()->first, "update_state");
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.checks_app_commands);

  for (const auto& [key, grants] : table.allowed) {
    ASSERT_EQ(grants.size(), 3u) << key;
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grants[0].origin)) << key;
    EXPECT_EQ(std::get<RemoteOrigin>(grants[1].origin).url_pattern.text(), "http://127.0.0.1:*");
    EXPECT_EQ(std::get<RemoteOrigin>(grants[2].origin).url_pattern.text(), "http://localhost:*");
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_EQ(grant.window_patterns[0].text(), "reader");
      EXPECT_TRUE(grant.webview_patterns.empty());
      EXPECT_FALSE(grant.scope_id.has_value());
    }
  }
}

TEST(GrantTable, KeysAreDistinctAndTheFamiliesFollowEachOther) {
  const auto keys = granted_command_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  const auto last_webview = std::find(keys.begin(), keys.end(), "plugin:webview|webview_size");
  const auto first_window = std::find(keys.begin(), keys.end(), "plugin:window|activity_name");
  ASSERT_NE(last_webview, keys.end());
  EXPECT_EQ(last_webview + 1, first_window);
  // The framework-version query sits where its name sorts among the app family.
  const auto version = std::find(keys.begin(), keys.end(), "plugin:app|toolkit_version");
  ASSERT_NE(version, keys.end());
  EXPECT_EQ(*(version - 1), "plugin:app|supports_multiple_windows");
  EXPECT_EQ(*(version + 1), "plugin:app|version");
}

}  // namespace
}  // namespace vemo::config
