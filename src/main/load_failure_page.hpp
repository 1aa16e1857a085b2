#pragma once
// The page the reader window shows in place of an address it could not load: it names the
// address and the failure, and leads back to the reader page.

#include <string>
#include <string_view>

#include "main/page_origin_lock.hpp"

namespace vemo::shell {

// Where the page's link leads: the reading server's origin once it is stored; the failed address
// itself when it is under that origin (the reader page could not be reached: try it again) or
// while no origin is stored.
std::string way_back(const PageOriginLock& origin_lock, std::string_view failed_address);

// The failed address as the page names it: under the reading server's origin, without its query
// and fragment, since the reader page's query carries the launch token.
std::string shown_address(const PageOriginLock& origin_lock, std::string_view failed_address);

// A whole HTML document; every text in it is escaped.
std::string load_failure_page(std::string_view failed_address, std::string_view failure,
                              std::string_view way_back);

}  // namespace vemo::shell
