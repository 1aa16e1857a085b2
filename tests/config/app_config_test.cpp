#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "base/url.hpp"

namespace vemo::config {
namespace {

TEST(AppConfig, UpdaterSectionHasOneReleaseAddressAndAKey) {
  const AppConfig config = make_app_config();
  ASSERT_TRUE(updater_configured(config));
  const auto& section = config.plugins.at("updater");
  ASSERT_TRUE(section.is_object());
  EXPECT_EQ(section.size(), 2u);
  ASSERT_EQ(section.at("endpoints").size(), 1u);
  const auto release = vemo::Url::parse(section.at("endpoints")[0].get<std::string>());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->scheme(), "https");
  EXPECT_EQ(release->path(), "/desktop/latest.json");
  EXPECT_FALSE(release->query().has_value());
  const auto key = updater_pubkey(config);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 152u);
}

TEST(AppConfig, UpdaterPubkeyReader) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> section;  // nullopt: no "updater" entry
    Result<std::string> expected;
  };
  const auto no_key = fail("this build has no updater key");
  const Case cases[] = {
      {"text", nlohmann::json{{"pubkey", "abc"}}, std::string("abc")},
      {"empty text", nlohmann::json{{"pubkey", ""}}, std::string()},
      {"number", nlohmann::json{{"pubkey", 7}}, no_key},
      {"array", nlohmann::json{{"pubkey", nlohmann::json::array({"abc"})}}, no_key},
      {"missing member", nlohmann::json{{"endpoints", nlohmann::json::array()}}, no_key},
      {"section not an object", nlohmann::json::array({"pubkey"}), no_key},
      {"no section", std::nullopt, no_key},
  };
  for (const auto& c : cases) {
    AppConfig config;
    if (c.section) config.plugins.emplace("updater", *c.section);
    EXPECT_EQ(updater_configured(config), c.section.has_value()) << c.name;
    EXPECT_EQ(updater_pubkey(config), c.expected) << c.name;
  }
}

TEST(AppConfig, PackageDetailsAndFolders) {
  const auto details = make_package_details();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->display_name, "Vemo One");
  EXPECT_EQ(details->semantic_version, *SemVer::parse("0.7.2"));
  EXPECT_LT(details->semantic_version, *SemVer::parse("0.7.3"));
  EXPECT_LT(details->semantic_version, *SemVer::parse("0.8.0"));

  const std::string id = make_app_config().bundle_identifier;
  EXPECT_EQ(user_folder("/home/u", UserFolder::data, id),
            "/home/u/Library/Application Support/" + id);
  EXPECT_EQ(user_folder("/home/u", UserFolder::cache, id), "/home/u/Library/Caches/" + id);
  EXPECT_EQ(user_folder("/home/u", UserFolder::log, id), "/home/u/Library/Logs/" + id);
}

}  // namespace
}  // namespace vemo::config
