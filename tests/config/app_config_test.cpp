#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>

#include "base/text.hpp"
#include "base/url.hpp"

namespace vemo::config {
namespace {

// Standard base64 with padding; nothing for anything else.
std::optional<std::string> base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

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
  EXPECT_EQ(release->path(), "/latest.json");
  EXPECT_FALSE(release->query().has_value());
  const auto key = updater_pubkey(config);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 152u);
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  const auto text = base64_decode(*updater_pubkey(make_app_config()));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 114u);
  // Two lines of 56 characters, each ending in a line feed.
  const std::string comment = text->substr(0, 57), key_line = text->substr(57);
  ASSERT_EQ(comment.back(), '\n');
  ASSERT_EQ(key_line.back(), '\n');
  ASSERT_TRUE(comment.starts_with("untrusted comment: "));
  // The key record: "Ed", the 8-byte key id (little-endian), the 32-byte Ed25519 key.
  const auto record = base64_decode(key_line.substr(0, 56));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 42u);
  EXPECT_EQ(record->substr(0, 2), "Ed");
  std::string id_hex;
  for (int i = 9; i >= 2; --i)
    id_hex += hex_lower(record->substr(static_cast<std::size_t>(i), 1));
  std::string named = comment.substr(comment.size() - 17, 16);
  for (char& c : named)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(named, id_hex);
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
