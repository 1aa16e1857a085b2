// The framework's scheme for the embedded assets: the root, the ".html" and "/index.html"
// fallbacks, not found, and the media types.

#include "framework/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <map>

#include "config/embedded_assets.hpp"

namespace vemo::fw {
namespace {

// An in-memory asset source: get matches the exact path string against the map, and entries and
// page_hashes report nothing, so only lookups shape what serve_asset returns here.
class MapAssets final : public config::AssetSource {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  void set_up() override {}
  // The lookup is exact and case-sensitive, and a miss gives nullopt, which serve_asset turns into
  // the 404 "not found" cases below.
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void entries(const std::function<void(std::string_view, std::string_view)>&) const override {}
  void page_hashes(std::string_view, const std::function<void(std::string_view)>&) const override {}

 private:
  std::map<std::string, std::string> files_;
};

// Fallback trace: "/about" is no key, but "/about.html" is, so it serves "about page"; "/docs"
// reaches "/docs/index.html"; both "/" and "" reach "/index.html". "/About" fails because the map
// is case-sensitive, and "about" fails for lack of a leading slash. The ".PNG" case shows the
// media type ignores extension case.
TEST(AssetProtocol, Fallbacks) {
  const MapAssets assets({{"/index.html", "root"},
                          {"/about.html", "about page"},
                          {"/docs/index.html", "docs"},
                          {"/app.js", "code"},
                          {"/logo.PNG", "png"}});
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "root", "text/html;charset=utf-8"},
      {"", 200, "root", "text/html;charset=utf-8"},
      {"/index.html", 200, "root", "text/html;charset=utf-8"},
      {"/about", 200, "about page", "text/html;charset=utf-8"},
      {"/docs", 200, "docs", "text/html;charset=utf-8"},
      {"/app.js", 200, "code", "text/javascript;charset=utf-8"},
      {"/logo.PNG", 200, "png", "image/png"},
      {"/missing", 404, "not found", "text/plain;charset=utf-8"},
      {"/About", 404, "not found", "text/plain;charset=utf-8"},
      {"about", 404, "not found", "text/plain;charset=utf-8"},
  };
  // SCOPED_TRACE tags any failed expectation with the path, so one failing case in the table can
  // be told from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = serve_asset(assets, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.mime_type, c.type);
  }
}

// Runs on the real embedded assets: the root must serve the same bytes as "/index.html", "/index"
// reaches it through the ".html" fallback, and "/reader" has no asset, so it is 404.
TEST(AssetProtocol, TheRootServesTheEmbeddedPlaceholderPage) {
  const auto assets = config::embedded_page_assets();
  const auto response = serve_asset(assets, "/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, assets.get("/index.html").value());
  EXPECT_NE(response.body.find("<title>Vemo Reader</title>"), std::string::npos);
  EXPECT_EQ(serve_asset(assets, "/index").body, response.body);
  EXPECT_EQ(serve_asset(assets, "/reader").status, 404);
}

// The extension is matched without regard to case ("x.SVG"); a dot in a folder name
// ("/dir.d/file") is no extension, and both that case and an unknown extension fall back to
// application/octet-stream.
TEST(AssetProtocol, MediaTypes) {
  EXPECT_EQ(mime_type_for("/a/b.css"), "text/css");
  EXPECT_EQ(mime_type_for("x.SVG"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("archive.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vemo::fw
