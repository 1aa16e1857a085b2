#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"

namespace vemo::config {
namespace {

std::vector<std::string> manifest_keys(const Context& c) {
  std::vector<std::string> keys;
  for (const auto& [key, m] : c.access_rules.manifests)
    keys.push_back(key + " " + std::to_string(m.permissions.size()));
  return keys;
}

std::vector<std::string> command_keys(const Context& c) {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : c.access_rules.grant_table.allowed)
    keys.push_back(key);
  return keys;
}

TEST(BuildContext, TwoRunsGiveEqualContent) {
  const Context first = build_context(embedded_page_assets());
  const Context second = build_context(embedded_page_assets());

  EXPECT_EQ(manifest_keys(first).size(), 14u);
  EXPECT_EQ(manifest_keys(first), manifest_keys(second));
  EXPECT_EQ(command_keys(first).size(), 105u);
  EXPECT_EQ(command_keys(first), command_keys(second));
  EXPECT_EQ(first.package_details.semantic_version, second.package_details.semantic_version);
  EXPECT_EQ(first.package_details.semantic_version.text(), "0.7.2");

  ASSERT_TRUE(first.window_icon && second.window_icon);
  EXPECT_EQ(first.window_icon->width, 1024u);
  EXPECT_EQ(first.window_icon->height, 1024u);
  EXPECT_EQ(first.window_icon->rgba.size(), second.window_icon->rgba.size());
  // Both refer to the one copy in the program's constant data.
  EXPECT_EQ(first.window_icon->rgba.data(), second.window_icon->rgba.data());
  EXPECT_EQ(first.assets->get("/index.html"), second.assets->get("/index.html"));
}

}  // namespace
}  // namespace vemo::config
