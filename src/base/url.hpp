#pragma once
// URLs as web browsers read them: parsing (and resolving against a base), the normal form
// they are written in, and origins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo {

class UrlParser;

class Url {
 public:
  // Parses `input` (UTF-8), resolving it against `base` when it is relative. Failures are short
  // texts such as "relative URL without a base", "invalid port number", "invalid IPv4 address",
  // "invalid IPv6 address", "invalid domain character" or "empty host".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The URL in its normal form: scheme and host lower-case, an empty special path written "/",
  // default ports dropped, everything that needs it percent-encoded.
  std::string href() const;

  // "scheme://host[:port]" for http, https, ws, wss and ftp (and for blob: URLs of those);
  // "null" for every other URL, whose origin is opaque.
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }  // without the ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host as the URL writes it ("[::1]" for IPv6); absent when the URL has none, empty for
  // the empty host of "file:///x".
  const std::optional<std::string>& host() const { return host_; }
  // Absent when the address gives none or gives the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The path as the URL writes it: "/a/b", or the opaque text after "scheme:" ("text/html,x").
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }        // without the "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without the "#"
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Whether the scheme is one of http, https, ws, wss, ftp and file.
  bool is_special() const;

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_segments_;  // when the path is not opaque
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `address` cut before its query or fragment, whichever comes first: what may be shown of an
// address whose query carries a secret.
inline std::string_view without_query(std::string_view address) {
  return address.substr(0, address.find_first_of("?#"));
}

}  // namespace vemo
