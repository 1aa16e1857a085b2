#include "config/admission.hpp"

#include <gtest/gtest.h>

#include "config/grant_table.hpp"

namespace vemo::config {
namespace {

const LocalPages kLocal{.asset = LocalPages::asset_origin("vemo")};

vemo::Url url(std::string_view text) {
  auto parsed = vemo::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *vemo::Url::parse("about:blank");
}

Result<std::vector<const CommandGrant*>> admit(const GrantTable& table, std::string_view key,
                                               std::string_view window, std::string_view page) {
  const auto address = url(page);
  return admit_command(table, CommandRequest{key, window, window, address}, kLocal);
}

TEST(ClassifyPage, OwnPagesAreLocal) {
  EXPECT_EQ(classify_page(url("vemo://localhost/index.html"), kLocal), PageKind::local);
  EXPECT_EQ(classify_page(url("vemo://localhost"), kLocal), PageKind::local);
  EXPECT_EQ(classify_page(url("vemo://elsewhere/index.html"), kLocal), PageKind::remote);
  EXPECT_EQ(classify_page(url("http://localhost/index.html"), kLocal), PageKind::remote);
  EXPECT_EQ(classify_page(url("about:blank"), kLocal), PageKind::remote);

  LocalPages with_handler = kLocal;
  with_handler.handler_schemes = {"reader-asset"};
  EXPECT_EQ(classify_page(url("reader-asset://anything/x"), with_handler), PageKind::local);

  LocalPages with_frontend = kLocal;
  with_frontend.frontend = url("http://127.0.0.1:5173/");
  EXPECT_EQ(classify_page(url("http://127.0.0.1:5173/deep/page"), with_frontend), PageKind::local);
  EXPECT_EQ(classify_page(url("http://127.0.0.1:5174/"), with_frontend), PageKind::remote);
}

TEST(AdmitCommand, GrantTableAsCompiledIn) {
  const GrantTable table = build_grant_table();
  struct Case {
    const char* key;
    const char* window;
    const char* page;
    int grants;  // -1: refused
  };
  const Case cases[] = {
      // The application's own page: the local grant alone.
      {"open_external", "reader", "vemo://localhost/index.html", 1},
      {"plugin:window|start_dragging", "reader", "vemo://localhost/", 1},
      // The reading server on either loopback name, any port or none, any path.
      {"restart_app", "reader", "http://127.0.0.1:8799/?t=0123abcd", 1},
      {"plugin:window|start_dragging", "reader", "http://127.0.0.1:1/any/path#frag", 1},
      {"update_state", "reader", "http://127.0.0.1/", 1},
      {"take_opened", "reader", "http://localhost:5173/reader", 1},
      {"plugin:event|listen", "reader", "HTTP://LOCALHOST:65535/", 1},
      // Other schemes, hosts and labels get nothing.
      {"ask_local_network", "reader", "https://127.0.0.1:8799/", -1},
      {"ask_local_network", "reader", "http://[::1]:8799/", -1},
      {"ask_local_network", "reader", "http://127.0.0.2:8799/", -1},
      {"ask_local_network", "reader", "http://example.com/", -1},
      {"ask_local_network", "reader", "http://localhost.example.com/", -1},
      {"ask_local_network", "reader", "http://localhost:80@example.com/", -1},
      {"ask_local_network", "reader", "file:///tmp/index.html", -1},
      {"ask_local_network", "reader", "about:blank", -1},
      {"restart_app", "Reader", "vemo://localhost/index.html", -1},
      {"restart_app", "main", "http://127.0.0.1:8799/", -1},
      {"restart_app", "reader2", "http://127.0.0.1:8799/", -1},
      // Keys the table does not hold: refused, never "not found".
      {"Restart_app", "reader", "vemo://localhost/", -1},
      {"restart-app", "reader", "vemo://localhost/", -1},
      {"PLUGIN:window|start_dragging", "reader", "vemo://localhost/", -1},
      {"plugin:window|set_title", "reader", "vemo://localhost/", -1},
      {"plugin:webview|create_webview", "reader", "http://127.0.0.1:8799/", -1},
      {"plugin:updater|check", "reader", "vemo://localhost/", -1},
      {"plugin:window-state|save_window_state", "reader", "vemo://localhost/", -1},
      {"no_such_command", "reader", "vemo://localhost/", -1},
  };
  for (const auto& c : cases) {
    const auto result = admit(table, c.key, c.window, c.page);
    const auto where = std::string(c.key) + " in " + c.window + " from " + c.page;
    if (c.grants < 0) {
      ASSERT_FALSE(result) << where;
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL") << where;
    } else {
      ASSERT_TRUE(result) << where << ": " << result.error();
      EXPECT_EQ(result->size(), static_cast<std::size_t>(c.grants)) << where;
    }
  }
}

GrantTable one_key_table(const char* key, std::vector<CommandGrant> allowed,
                         std::vector<CommandGrant> denied) {
  GrantTable table;
  table.allowed.emplace(key, std::move(allowed));
  if (!denied.empty()) table.denied.emplace(key, std::move(denied));
  return table;
}

CommandGrant local_grant(const char* window) {
  return CommandGrant{LocalOrigin{}, {*GlobPattern::compile(window)}, {}, std::nullopt};
}

CommandGrant remote_grant(const char* pattern, const char* window) {
  return CommandGrant{RemoteOrigin{*UrlPattern::compile(pattern)},
                      {*GlobPattern::compile(window)},
                      {},
                      std::nullopt};
}

TEST(AdmitCommand, ADeniedGrantWinsForItsOriginOnly) {
  // Denied for local pages: the local allow grant no longer counts, the remote one still does.
  const auto table = one_key_table(
      "open_external", {local_grant("reader"), remote_grant("http://127.0.0.1:*", "reader")},
      {local_grant("nowhere")});
  const auto local = admit(table, "open_external", "reader", "vemo://localhost/");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "Command open_external not allowed by ACL");
  // The denied grant's window pattern is not consulted, only its origin.
  EXPECT_TRUE(admit(table, "open_external", "reader", "http://127.0.0.1:9/"));
}

TEST(AdmitCommand, AppCommandsFromLocalPagesCanBypassTheTable) {
  auto table = one_key_table("plugin:app|name", {remote_grant("http://127.0.0.1:*", "reader")}, {});
  table.checks_app_commands = false;
  // A bare key from a local page goes through with no grants, even when unknown.
  const auto bypass = admit(table, "anything_at_all", "main", "vemo://localhost/");
  ASSERT_TRUE(bypass);
  EXPECT_TRUE(bypass->empty());
  // Not for remote pages, and not for "plugin:" keys.
  EXPECT_FALSE(admit(table, "anything_at_all", "reader", "http://127.0.0.1:9/"));
  EXPECT_FALSE(admit(table, "plugin:app|name", "reader", "vemo://localhost/"));
}

TEST(AdmitCommand, WebviewPatternsAdmitToo) {
  CommandGrant grant = local_grant("nowhere");
  grant.webview_patterns = {*GlobPattern::compile("reader-*")};
  const auto table = one_key_table("take_opened", {grant}, {});
  const auto address = url("vemo://localhost/");
  EXPECT_TRUE(
      admit_command(table, CommandRequest{"take_opened", "main", "reader-view", address}, kLocal));
  EXPECT_FALSE(
      admit_command(table, CommandRequest{"take_opened", "main", "other", address}, kLocal));
}

}  // namespace
}  // namespace vemo::config
