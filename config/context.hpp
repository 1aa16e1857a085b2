#pragma once
// The compiled-in context: everything the program knows about itself, built once at start from
// literals and read-only afterwards (but for the access rules' scope stores).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "config/asset_source.hpp"
#include "config/page_assets.hpp"

namespace vemo::config {

// Premultiplied RGBA pixels, row by row from the top, referenced from constant data.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Context {
  AppConfig configuration;
  PackageDetails package_details;
  std::optional<IconImage> window_icon;
  AccessRules access_rules;
  std::unique_ptr<AssetSource> assets;
};

// Builds the context around the given page assets. Same content on every run. A compiled-in text
// that fails to parse is a broken invariant: it panics.
Context build_context(PageAssets assets);

}  // namespace vemo::config
