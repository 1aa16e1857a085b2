/*
 * Serves the embedded assets for the framework's scheme. The request path is turned into up to
 * three candidate asset names, and the first one the asset source holds is returned. Its media
 * type comes from the file extension, with a charset added for textual types.
 */
#include "framework/asset_protocol.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace vemo::fw {

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/app" has no extension and yields
  // "application/octet-stream".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot and is compared without regard to ASCII case, so "LOGO.PNG"
    // gives ".PNG" and then "image/png".
    const std::string_view ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes)
      if (equals_ignoring_ascii_case(ext, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const config::AssetSource& assets, std::string_view path) {
  // An empty path and "/" both mean the index page.
  const std::string asked =
      path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  // For "/docs" the names tried are "/docs", "/docs.html" and "/docs/index.html", in that order;
  // the first hit wins.
  for (const std::string& candidate : {asked, asked + ".html", asked + "/index.html"}) {
    if (auto body = assets.get(candidate)) {
      std::string type = mime_type_for(candidate);
      // Textual types get ";charset=utf-8", so ".svg" is served as "image/svg+xml;charset=utf-8".
      if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml")
        type += ";charset=utf-8";
      return AssetResponse{200, std::move(type), std::move(*body)};
    }
  }
  return AssetResponse{404, "text/plain;charset=utf-8", "not found"};
}

}  // namespace vemo::fw
