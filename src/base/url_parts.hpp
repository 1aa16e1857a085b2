#pragma once
// One part of a URL given on its own, written the way the URL parser writes that part within a
// whole address (lower-cased scheme, parsed host, percent-encoding of its set, dot segments).
// URL patterns canonicalise their literal text with these. Each is stricter than the parser
// where the parser would silently stop early: text that cannot belong to the part fails.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::url_parts {

// "HTTP" -> "http". Fails with "invalid scheme".
Result<std::string> scheme(std::string_view text);

// A username or a password, percent-encoded.
std::string userinfo(std::string_view text);

// A host as `parse_url_host` gives it for a special URL or, with `special` false, an opaque one.
// Fails on the host parser's texts, on "invalid host character" for "/", "?", "#" (and "\" when
// special) and on "unexpected port" for a ":" outside brackets.
Result<std::string> hostname(std::string_view text, bool special);

// A piece of a host, as `parse_url_host_piece` gives it, with the same checks as `hostname`.
Result<std::string> hostname_piece(std::string_view text, bool special);

// Decimal digits only, as a number up to 65535; "" when the text is empty. Fails with "invalid
// port number".
Result<std::string> port(std::string_view text);

// A hierarchical path of a non-special URL: segments percent-encoded, dot segments resolved.
std::string path(std::string_view text);

// The opaque path of a URL such as "data:" or "mailto:". Fails with "invalid opaque path" when
// the text holds "?" or "#", which would end the path.
Result<std::string> opaque_path(std::string_view text);

// A query as a non-special URL encodes it.
std::string query(std::string_view text);
std::string fragment(std::string_view text);

}  // namespace vemo::url_parts
