/*
 * Decides whether the reader window may load an address, testing the text form the URL parser
 * gives it.
 */
#include "main/navigation_filter.hpp"

namespace vemo::shell {

bool allow_navigation(const PageOriginLock& origin_lock, const Url& address) {
  const std::string text = address.href();
  // Any about: or https address passes whatever the origin; everything else, plain http included,
  // must begin with the stored origin.
  if (text.starts_with("about:")) return true;
  if (text.starts_with("https://")) return true;
  return origin_lock.begins_with_origin(text);
}

bool allow_navigation(const PageOriginLock& origin_lock, const std::string& address) {
  const auto url = Url::parse(address);
  return url && allow_navigation(origin_lock, *url);
}

}  // namespace vemo::shell
