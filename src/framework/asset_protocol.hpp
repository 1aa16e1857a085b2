#pragma once
// The framework's own scheme for the embedded assets: "vemo://localhost/<path>".

#include <string>
#include <string_view>

#include "config/asset_source.hpp"

namespace vemo::fw {

inline constexpr std::string_view kAssetScheme = "vemo";
inline constexpr std::string_view kAssetOrigin = "vemo://localhost";

struct AssetResponse {
  int status = 404;
  std::string mime_type;
  std::string body;
};

// The asset for a request path (without query or fragment): the root asks for "/index.html"; a
// path not found is tried with ".html" appended, then with "/index.html" appended; else 404.
AssetResponse serve_asset(const config::AssetSource& assets, std::string_view path);

// The media type for a file name by its extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

}  // namespace vemo::fw
