// The account token check against the account-server stand-in.

#include "direct/account_sub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "direct_test_support.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

using test::AccountServer;
using test::run;

Introduction introduction_at(const std::string& accounts) {
  return Introduction{.accounts = accounts,
                      .device = "d-1",
                      .reader_url = "http://127.0.0.1:9",
                      .token = "mac-token",
                      .reader_token = "srv-token",
                      .client = test::new_client()};
}

std::optional<std::string> sub(const Introduction& introduction, const std::string& token) {
  return run(account_sub(introduction, token));
}

// Paths of the requests the stand-in saw, in order.
std::vector<std::string> paths(AccountServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests())
    out.push_back(request["path"]);
  return out;
}

std::vector<std::pair<std::string, std::string>> headers_of(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"])
    out.emplace_back(h[0], h[1]);
  return out;
}

TEST(AccountSub, SameAccountSameIdAndTheEndpointIsDiscoveredOnce) {
  AccountServer accounts;
  accounts.control(
      "tokens", {{"mac-token", "acct-1"}, {"phone-token", "acct-1"}, {"stranger-token", "acct-2"}});
  // A trailing slash still gives a single "/" before ".well-known".
  const auto introduction = introduction_at(accounts.url() + "/");

  EXPECT_EQ(sub(introduction, ""), std::nullopt);  // no request at all
  EXPECT_EQ(sub(introduction, "mac-token"), "acct-1");
  EXPECT_EQ(sub(introduction, "phone-token"), "acct-1");
  EXPECT_EQ(sub(introduction, "stranger-token"), "acct-2");
  // A stale token is refused with 401: nothing, and the endpoint stays cached.
  EXPECT_EQ(sub(introduction, "stale-token"), std::nullopt);
  EXPECT_EQ(sub(introduction, "mac-token"), "acct-1");
  EXPECT_THAT(paths(accounts),
              ::testing::ElementsAre("/.well-known/openid-configuration", "/userinfo", "/userinfo",
                                     "/userinfo", "/userinfo", "/userinfo"));

  const auto requests = accounts.requests();
  EXPECT_THAT(headers_of(requests[0]),
              ::testing::Contains(std::pair<std::string, std::string>("User-Agent", "VemoOne")));
  // The three headers in their order, the token as bearer.
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : headers_of(requests[1]))
    if (h.first == "Authorization" || h.first == "Accept" || h.first == "User-Agent")
      sent.push_back(h);
  EXPECT_THAT(sent, ::testing::ElementsAre(
                        std::pair<std::string, std::string>("Authorization", "Bearer mac-token"),
                        std::pair<std::string, std::string>("Accept", "application/json"),
                        std::pair<std::string, std::string>("User-Agent", "VemoOne")));

  // A new introduction discovers again.
  EXPECT_EQ(sub(introduction_at(accounts.url()), "mac-token"), "acct-1");
  EXPECT_EQ(paths(accounts).at(6), "/.well-known/openid-configuration");
}

TEST(AccountSub, DiscoveryAndUserinfoReplies) {
  AccountServer accounts;
  accounts.control("tokens", {{"t", "acct-1"}});
  const std::string userinfo = accounts.url() + "/userinfo";
  const std::string custom = accounts.url() + "/custom-userinfo";
  // Nested past what any account-server document needs: read as no JSON at all.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');

  const struct {
    const char* name;
    nlohmann::json discovery;  // reply of the discovery route (null: the stand-in's own)
    nlohmann::json userinfo;   // reply of /custom-userinfo (null: not scripted)
    std::optional<std::string> want;
    std::optional<std::string> cached;  // the endpoint the cache holds afterwards
  } cases[] = {
      // The status of the discovery answer is not looked at; its JSON body is.
      {"discovery 404 with an endpoint",
       {{"status", 404}, {"body", {{"userinfo_endpoint", custom}}}},
       {{"body", {{"sub", "acct-9"}}}},
       "acct-9",
       custom},
      {"discovery not JSON", {{"body", "<html>"}}, nullptr, std::nullopt, std::nullopt},
      {"endpoint missing", {{"body", {{"issuer", "x"}}}}, nullptr, std::nullopt, std::nullopt},
      {"endpoint a number",
       {{"body", {{"userinfo_endpoint", 5}}}},
       nullptr,
       std::nullopt,
       std::nullopt},
      // Cached, but no request can be sent to it.
      {"endpoint empty", {{"body", {{"userinfo_endpoint", ""}}}}, nullptr, std::nullopt, ""},
      {"sub a number",
       {{"body", {{"userinfo_endpoint", custom}}}},
       {{"body", {{"sub", 12}}}},
       std::nullopt,
       custom},
      {"sub empty",
       {{"body", {{"userinfo_endpoint", custom}}}},
       {{"body", {{"sub", ""}}}},
       "",
       custom},
      {"userinfo not JSON",
       {{"body", {{"userinfo_endpoint", custom}}}},
       {{"body", "sub=1"}},
       std::nullopt,
       custom},
      {"discovery nested too deep",
       {{"body", R"({"userinfo_endpoint":")" + custom + R"(","x":)" + deep + "}"}},
       {{"body", {{"sub", "acct-9"}}}},
       std::nullopt,
       std::nullopt},
      {"userinfo nested too deep",
       {{"body", {{"userinfo_endpoint", custom}}}},
       {{"body", R"({"sub":"acct-9","x":)" + deep + "}"}},
       std::nullopt,
       custom},
      // No scheme is guessed for an address that names none: a token never goes out over http
      // by accident.
      {"endpoint without a scheme",
       {{"body", {{"userinfo_endpoint", custom.substr(std::string("http://").size())}}}},
       {{"body", {{"sub", "acct-9"}}}},
       std::nullopt,
       custom.substr(std::string("http://").size())},
      {"userinfo 500 with a sub",
       {{"body", {{"userinfo_endpoint", custom}}}},
       {{"status", 500}, {"body", {{"sub", "acct-1"}}}},
       std::nullopt,
       custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts.route("/.well-known/openid-configuration", c.discovery);
    if (!c.userinfo.is_null()) accounts.route("/custom-userinfo", c.userinfo);
    const auto introduction = introduction_at(accounts.url());
    EXPECT_EQ(sub(introduction, "t"), c.want);
    EXPECT_EQ(introduction.userinfo_endpoint->value, c.cached);
  }
}

TEST(AccountSub, AServerThatNeverAnswersGivesNothingAfterTenSeconds) {
  AccountServer accounts;
  accounts.route("/.well-known/openid-configuration", {{"hang", true}});
  const auto start = rt::Clock::now();
  EXPECT_EQ(sub(introduction_at(accounts.url()), "t"), std::nullopt);
  const auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 14s);
}

// A browser's token goes into a header line of the userinfo request: one that could end that
// line (and write headers, or a whole request of its own) gives nothing and is never sent.
TEST(AccountSub, ATokenThatCouldEndItsHeaderLineGivesNothing) {
  AccountServer accounts;
  accounts.control("tokens", {{"t", "acct-1"}});
  const auto introduction = introduction_at(accounts.url());
  const std::string tokens[] = {
      "t\r\nX-Injected: 1",
      "t\r\n\r\nPOST /v1/signal/d-1 HTTP/1.1\r\nContent-Length: 120\r\n\r\n",
      "t\nX-Injected: 1",
      std::string("t\0junk", 6),  // cut short at the NUL it would be "t"
      "t\x7f",
  };
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(sub(introduction, token), std::nullopt);
  }
  EXPECT_EQ(sub(introduction, "t"), "acct-1");
  // Only the last token reached the userinfo route; nothing was injected anywhere.
  EXPECT_THAT(paths(accounts),
              ::testing::ElementsAre("/.well-known/openid-configuration", "/userinfo"));
  for (const auto& request : accounts.requests()) {
    for (const auto& [name, value] : headers_of(request))
      EXPECT_NE(name, "X-Injected");
  }
}

}  // namespace
}  // namespace vemo::direct
