#pragma once
// Removes from a report message what could identify the user or this Mac before it leaves the
// process: paths, e-mail addresses, network and MAC addresses, local host names (also in
// percent-encoded text), quoted text and non-ASCII words. The result holds at most 200
// characters.

#include <string>
#include <string_view>

namespace vemo::report {

inline constexpr std::size_t kScrubbedMessageLimit = 200;  // characters, not bytes

std::string scrub_message(std::string_view message);

}  // namespace vemo::report
