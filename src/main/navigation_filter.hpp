#pragma once
// What the reader window may load: about: pages, https addresses and, once the launch sequence
// has stored it, the reading server's origin.

#include <string>

#include "base/url.hpp"
#include "main/page_origin_lock.hpp"

namespace vemo::shell {

// True to let the navigation go ahead. A plain, case-sensitive prefix test on the address's
// normal form, so "http://127.0.0.1:8799" passes an origin "http://127.0.0.1:8799/".
bool allow_navigation(const PageOriginLock& origin_lock, const Url& address);

// The same for an address as the web view reports it; one that does not parse is cancelled.
bool allow_navigation(const PageOriginLock& origin_lock, const std::string& address);

}  // namespace vemo::shell
