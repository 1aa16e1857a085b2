#pragma once
// The boundary of remote reading: which paths a remote reader may read on the local reading
// server. A path passes only when it resolves, by the URL standard's rules, to one of the reading
// routes on the reading server's own scheme, host and port, and still does for a server that
// percent-decodes the path once or more, normalises its Unicode, matches it without regard to
// letter case, or cuts it at "?", "#", ";" or a control character before it routes it.

#include <optional>
#include <string>
#include <string_view>

namespace vemo::direct {

// The reading routes, tried in this order; a path passes when it equals one or continues it
// with "/".
inline constexpr std::string_view kReadRoutes[] = {
    "/api/scan",   "/api/books",      "/api/book",        "/api/sections",  "/api/headings",
    "/api/locate", "/api/search",     "/api/citation",    "/api/positions", "/api/bookmarks",
    "/api/notes",  "/api/highlights", "/api/collections",
};

inline constexpr std::size_t kMaxReadPathBytes = 2000;

// The address to GET for `path` (the path and optional query a remote reader sent) on the reading
// server at `reader_url`: the reading server's own origin followed by the resolved path and
// query, never any user name, password or fragment. Nothing when the path is refused.
std::optional<std::string> reading_route_url(std::string_view reader_url, std::string_view path);

}  // namespace vemo::direct
