#include "config/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/source_file.hpp"

namespace vemo::config {
namespace {

std::string page_in_source_tree() {
  return test::source_file_text("ui/index.html");
}

// Written down apart from ui/index.html, so an edit to the page that keeps its size still shows.
constexpr std::string_view kPlaceholderPage = R"page(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <title>Vemo Reader</title>
    <style>
      html, body { height: 100%; margin: 0; }
      body { display: grid; place-items: center; background: #122820; color: #d9e6df;
             font: 15px/1.6 -apple-system, system-ui, sans-serif; }
      p { opacity: 0.75; }
    </style>
  </head>
  <body>
    <!-- Only shown until the shell opens the real reading page from the local server. -->
    <p>Opening Vemo Reader…</p>
  </body>
</html>
)page";

TEST(EmbeddedPage, IndexHtmlIsThePlaceholderPageAsWritten) {
  ASSERT_EQ(kPlaceholderPage.size(), 516u) << "the literal itself is off";
  const auto page = embedded_page_assets().get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, kPlaceholderPage);
}

TEST(EmbeddedPage, IndexHtmlIsTheSourcePageByteForByte) {
  const auto assets = embedded_page_assets();
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 516u);
  EXPECT_EQ(page->back(), '\n');
  EXPECT_EQ(*page, page_in_source_tree());
}

TEST(EmbeddedPage, OnlyTheExactPathIsFound) {
  const auto assets = embedded_page_assets();
  for (const char* path : {"index.html", "/INDEX.HTML", "/Index.html", "/", "", "/index.htm",
                           "/index.html/", "//index.html"}) {
    EXPECT_FALSE(assets.get(path).has_value()) << '"' << path << '"';
  }
}

TEST(EmbeddedPage, EntriesYieldTheOneCompressedPair) {
  const auto assets = embedded_page_assets();
  std::vector<std::pair<std::string, std::string>> seen;
  assets.entries([&](std::string_view path, std::string_view stored) {
    seen.emplace_back(std::string(path), std::string(stored));
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "/index.html");
  EXPECT_LT(seen[0].second.size(), 516u);  // still compressed
  EXPECT_EQ(brotli_decompress(seen[0].second), page_in_source_tree());
}

TEST(EmbeddedPage, NoContentSecurityHashes) {
  const auto assets = embedded_page_assets();
  for (const char* path : {"/index.html", "/", "/other.html"}) {
    int hashes = 0;
    assets.page_hashes(path, [&](std::string_view) { ++hashes; });
    EXPECT_EQ(hashes, 0) << path;
  }
}

TEST(EmbeddedPage, StoredBytesThatDoNotDecompressGiveNothing) {
  std::string stored;
  embedded_page_assets().entries([&](std::string_view, std::string_view s) { stored = s; });
  ASSERT_FALSE(stored.empty());
  std::string flipped = stored;
  flipped[0] = char(flipped[0] ^ 0xFF);
  const std::string cases[] = {
      stored.substr(0, stored.size() / 2),  // cut short
      flipped,
      std::string("\xff\xff\xff\xff not brotli at all", 22),
      "",
  };
  for (const auto& bytes : cases) {
    const StoredAsset table[] = {{"/index.html", bytes}};
    const PageAssets assets(table);
    EXPECT_FALSE(assets.get("/index.html").has_value()) << bytes.size() << " stored bytes";
  }
}

class WindowIcon : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kEdge = 1024;
  static constexpr std::uint32_t kMargin = 92;

  std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const {
    const auto at = (std::size_t(y) * kEdge + x) * 4;
    return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
  }

  // Opaque and within a few steps of the colour the picture names.
  void expect_colour(std::uint32_t x, std::uint32_t y, std::uint32_t rgb, int slack) const {
    const auto p = pixel(x, y);
    const int want[] = {int(rgb >> 16) & 0xFF, int(rgb >> 8) & 0xFF, int(rgb) & 0xFF};
    EXPECT_EQ(p[3], 255) << "at " << x << "," << y;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(p[c], want[c], slack) << "channel " << c << " at " << x << "," << y;
  }

  IconImage icon = embedded_window_icon();
};

TEST_F(WindowIcon, IsA1024SquareOfRgbaBytes) {
  EXPECT_EQ(icon.width, kEdge);
  EXPECT_EQ(icon.height, kEdge);
  EXPECT_EQ(icon.rgba.size(), 4'194'304u);
}

TEST_F(WindowIcon, MarginIsFullyTransparent) {
  ASSERT_EQ(icon.rgba.size(), 4'194'304u);
  std::size_t stray = 0;
  for (std::uint32_t y = 0; y < kEdge; ++y) {
    for (std::uint32_t x = 0; x < kEdge; ++x) {
      const bool margin =
          x < kMargin || y < kMargin || x >= kEdge - kMargin || y >= kEdge - kMargin;
      if (margin && pixel(x, y) != std::array<std::uint8_t, 4>{0, 0, 0, 0}) ++stray;
    }
  }
  EXPECT_EQ(stray, 0u);
  // Just inside the tile's straight edges the picture begins.
  EXPECT_EQ(pixel(kMargin, kEdge / 2)[3], 255);
  EXPECT_EQ(pixel(kEdge - kMargin - 1, kEdge / 2)[3], 255);
}

TEST_F(WindowIcon, ColoursArePremultiplied) {
  ASSERT_EQ(icon.rgba.size(), 4'194'304u);
  std::size_t over = 0, partly_transparent = 0;
  for (std::size_t at = 0; at < icon.rgba.size(); at += 4) {
    const auto alpha = icon.rgba[at + 3];
    for (int c = 0; c < 3; ++c)
      over += icon.rgba[at + c] > alpha;
    partly_transparent += alpha > 0 && alpha < 255;
  }
  EXPECT_EQ(over, 0u);
  EXPECT_GT(partly_transparent, 0u) << "the rounded corners should be smoothed";
}

TEST_F(WindowIcon, ShowsTheTileStrokeAndDiamond) {
  ASSERT_EQ(icon.rgba.size(), 4'194'304u);
  expect_colour(kEdge / 2, kMargin, 0xF9F6EE, 4);              // top of the tile: cream
  expect_colour(kEdge / 2, kEdge - kMargin - 1, 0xE3D7C0, 4);  // bottom: beige
  expect_colour(kEdge / 2, kMargin + 70, 0xB09B7A, 8);         // the inner outline
  expect_colour(700, 455, 0xA22F23, 2);                        // inside the diamond
  expect_colour(600, 610, 0x211A13, 2);                        // on the stroke
  expect_colour(700, 530, 0xEDE5D6, 12);                       // between diamond and stroke
  EXPECT_EQ(pixel(kMargin + 10, kMargin + 10)[3], 0);          // cut off by the rounded corner
}

}  // namespace
}  // namespace vemo::config
