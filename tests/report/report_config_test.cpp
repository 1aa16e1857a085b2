#include "report/report_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "main/built_in_values.hpp"
#include "support/scoped_env.hpp"

namespace vemo::report {
namespace {

constexpr const char* kTail = "&sentry_version=7";

TEST(Dsn, AcceptedFormsGiveTheEnvelopeAddress) {
  struct Case {
    const char* dsn;
    std::string envelope_url;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/42",
       std::string("https://o1.ingest.example.com/api/42/envelope/?sentry_key=abc123") + kTail},
      // Blanks around it and slashes after the project reach nothing.
      {"  https://abc@host.example/42//  \n",
       std::string("https://host.example/api/42/envelope/?sentry_key=abc") + kTail},
      {"\xE3\x80\x80https://k@h/1\xC2\xA0",
       std::string("https://h/api/1/envelope/?sentry_key=k") + kTail},
      // A port stays part of the host.
      {"https://abc@127.0.0.1:8443/7",
       std::string("https://127.0.0.1:8443/api/7/envelope/?sentry_key=abc") + kTail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(envelope_url_from_dsn(c.dsn), c.envelope_url) << c.dsn;
}

TEST(Dsn, MalformedFormsLeaveReportingOff) {
  const char* const cases[] = {
      "",
      "https://abc@host/",          // empty project once the slashes are gone
      "https://abc@host///",        //
      "https://@host/1",            // empty key
      "https://a-b@host/1",         // hyphen in the key
      "https://a:b@host/1",         // colon in the key
      "https://abc@host/1/2",       // a further slash in the project
      "https://abc@host/1?x=1",     //
      "https://abc@host/pr_j",      //
      "HTTPS://abc@host/1",         // the scheme must be written in lower case
      "http://abc@host/1",          //
      "https://abc@ho_st/1",        // underscore in the host
      "https://abc@h\xC3\xA9st/1",  // non-ASCII letter in the host
      "https://abc@/1",             // empty host
      "https://abchost/1",          // no "@"
      "https://abc@host",           // no "/" after the "@"
  };
  for (const char* dsn : cases)
    EXPECT_EQ(envelope_url_from_dsn(dsn), std::nullopt) << dsn;
}

TEST(Dsn, IsDsnPart) {
  EXPECT_TRUE(is_dsn_part("abcXYZ019", ""));
  EXPECT_FALSE(is_dsn_part("", ""));
  EXPECT_FALSE(is_dsn_part("", ".-:"));
  EXPECT_TRUE(is_dsn_part("a.b-c:1", ".-:"));
  EXPECT_FALSE(is_dsn_part("a.b", ""));
  // A non-ASCII character is refused even when the extra set names it.
  EXPECT_FALSE(is_dsn_part("\xC3\xA9", "\xC3\xA9"));
}

TEST(Dsn, TheBuiltInDsnIsWellFormed) {
  const test::ScopedEnv env("VEMO_SENTRY_DSN", std::nullopt);
  const auto dsn = shell::env_or_default("VEMO_SENTRY_DSN");
  ASSERT_TRUE(dsn);
  EXPECT_TRUE(envelope_url_from_dsn(*dsn));
}

TEST(OsVersion, TrimmedAndCutTo32Characters) {
  struct Case {
    std::string output;
    std::string version;
  };
  std::string accents;
  for (int i = 0; i < 40; ++i)
    accents += "\xC3\xA9";
  const Case cases[] = {
      {"12.7.1\n", "12.7.1"},
      {"", ""},
      {" \n", ""},
      {std::string(40, '9'), std::string(32, '9')},
      {accents, accents.substr(0, 64)},  // 32 characters, two bytes each
      {"\xFF"
       "12",
       "\xEF\xBF\xBD"
       "12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os_version_from_output(c.output), c.version);
}

TEST(MakeReportConfig, BuildsTheRecord) {
  bool asked = false;
  const auto config = make_report_config("/logs", "https://k1@reports.example/9", true,
                                         "1.2.3-beta.1+build.5", [&] {
                                           asked = true;
                                           return std::string("13.1");
                                         });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->envelope_url,
            std::string("https://reports.example/api/9/envelope/?sentry_key=k1") + kTail);
  EXPECT_EQ(config->pending_dir, std::filesystem::path("/logs/reports-pending"));
  EXPECT_EQ(config->os_version, "13.1");
  EXPECT_EQ(config->release, "vemo-one@1.2.3-beta.1+build.5");
  EXPECT_EQ(config->environment, "production");
  EXPECT_TRUE(asked);

  const auto test_mode = make_report_config("/logs", "https://k1@reports.example/9", false, "1.0.0",
                                            [] { return std::string(); });
  ASSERT_TRUE(test_mode);
  EXPECT_EQ(test_mode->environment, "test");
  EXPECT_EQ(test_mode->os_version, "");
}

TEST(MakeReportConfig, StaysOffWithoutLogFolderOrUsableDsn) {
  int asked = 0;
  const auto os = [&] {
    ++asked;
    return std::string("13.1");
  };
  EXPECT_FALSE(make_report_config(std::nullopt, "https://k@h/1", true, "1.0.0", os));
  EXPECT_FALSE(make_report_config("/logs", std::nullopt, true, "1.0.0", os));
  // An empty variable does not fall back to the built-in DSN.
  EXPECT_FALSE(make_report_config("/logs", "", true, "1.0.0", os));
  EXPECT_FALSE(make_report_config("/logs", "http://k@h/1", true, "1.0.0", os));
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace vemo::report
