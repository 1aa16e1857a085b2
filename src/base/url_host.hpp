#pragma once
// Hosts of URLs: domains, IPv4 and IPv6 addresses, and the opaque hosts of URLs whose scheme is
// not special. Parsed the way the URL parser reads them, returned the way a URL writes them.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo {

// `input` is the host as it stands in an address (UTF-8, possibly percent-encoded). `opaque`
// selects the rules of non-special URLs, which keep the text as it is (percent-encoding what
// needs it) instead of reading a domain or an IPv4 address. The result is a lower-case ASCII
// domain, a dotted-decimal IPv4 address, "[" IPv6 "]" with its longest run of zero pieces
// compressed, or the opaque host; an empty input gives an empty opaque host.
// Failures: "invalid IPv6 address", "invalid IPv4 address", "invalid domain character",
// "invalid domain name", "invalid host character", "empty host".
Result<std::string> parse_url_host(std::string_view input, bool opaque);

// A piece of a host that is not a whole host, such as URL patterns give beside a wildcard
// (".example.com" of "*.example.com"): treated like a domain (percent-decoded, mapped and
// lower-cased label by label, checked for forbidden code points) or, with `opaque`, like an
// opaque host, but never read as an IP address and allowed to be empty.
Result<std::string> parse_url_host_piece(std::string_view input, bool opaque);

// Whether a host as a URL writes it ("[::1]" for IPv6) names this computer: localhost in any
// letter case, an address of 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace vemo
