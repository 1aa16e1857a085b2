/*
 * Holds a parsed URL's parts and writes them back as text; parsing is done by UrlParser, which
 * fills the private fields directly as a friend. href rebuilds the address from scheme,
 * credentials, host, port, path, query and fragment in that order, and origin derives the origin
 * from the scheme and host alone.
 */
#include "base/url.hpp"

#include "base/url_parser.hpp"

namespace vemo {

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  if (auto done = UrlParser::run(input, base, url, std::nullopt); !done) return fail(done.error());
  return url;
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string output;
  for (const auto& segment : path_segments_) {
    output += '/';
    output += segment;
  }
  return output;
}

std::string Url::href() const {
  std::string output = scheme_ + ":";
  if (host_) {
    output += "//";
    // Credentials are written only when there is a host, and ":" only with a password: user "u"
    // with no password gives "u@".
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) output += ":" + password_;
      output += '@';
    }
    output += *host_;
    if (port_) output += ":" + std::to_string(*port_);
  }
  // Without this "web+demo:/.//x" would come back from a round trip with "x" as its host.
  if (!host_ && !opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    output += "/.";
  }
  output += path();
  if (query_) output += "?" + *query_;
  if (fragment_) output += "#" + *fragment_;
  return output;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string output = scheme_ + "://" + host_.value_or("");
    if (port_) output += ":" + std::to_string(*port_);
    return output;
  }
  return "null";
}

}  // namespace vemo
