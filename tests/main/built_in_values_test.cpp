#include "main/built_in_values.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vemo::shell {
namespace {

using test::ScopedEnv;

TEST(IsPublic, FlagTexts) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"1", true},   {"true", true},    {"TRUE", true}, {"tRuE", true},
      {" 1", false}, {"1 ", false},     {"yes", false}, {"", false},
      {"0", false},  {"true\n", false}, {"11", false},  {"truth", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_public_value(c.value), c.on) << '"' << c.value << '"';
}

TEST(IsPublic, TheBuiltInFlagKeepsItOnWhateverTheVariableSays) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("yes"),
        std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
    ScopedEnv env("VEMO_PUBLIC", value);
    EXPECT_TRUE(is_public());
  }
}

TEST(EnvOrDefault, SetValuesWinEvenWhenEmpty) {
  ScopedEnv dsn("VEMO_SENTRY_DSN", "");
  ScopedEnv models("VEMO_MODELS_URL", "");
  ScopedEnv collection("VEMO_COLLECTION_URL", "https://example.test/c.json");
  EXPECT_EQ(env_or_default("VEMO_SENTRY_DSN"), "");
  EXPECT_EQ(env_or_default("VEMO_MODELS_URL"), "");
  EXPECT_EQ(env_or_default("VEMO_COLLECTION_URL"), "https://example.test/c.json");
}

TEST(EnvOrDefault, UnsetOrInvalidUtf8FallsBackToTheBuiltInDefault) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("caf\xc3"),
        std::optional<std::string>("\xed\xa0\x80")}) {
    ScopedEnv collection("VEMO_COLLECTION_URL", value);
    ScopedEnv models("VEMO_MODELS_URL", value);
    ScopedEnv dsn("VEMO_SENTRY_DSN", value);
    EXPECT_EQ(env_or_default("VEMO_COLLECTION_URL"),
              "https://updates.vemo.one/catalogue-169/catalogue.json");
    EXPECT_EQ(env_or_default("VEMO_MODELS_URL"), "https://updates.vemo.one/models");
    const auto built_in_dsn = env_or_default("VEMO_SENTRY_DSN");
    ASSERT_TRUE(built_in_dsn);
    EXPECT_TRUE(built_in_dsn->starts_with("https://"));
  }
}

TEST(EnvOrDefault, AVariableWithoutADefaultGivesNothingWhenUnset) {
  ScopedEnv account("VEMO_ACCOUNT_URL", std::nullopt);
  EXPECT_EQ(env_or_default("VEMO_ACCOUNT_URL"), std::nullopt);
  ScopedEnv set("VEMO_ACCOUNT_URL", "");
  EXPECT_EQ(env_or_default("VEMO_ACCOUNT_URL"), "");
}

}  // namespace
}  // namespace vemo::shell
