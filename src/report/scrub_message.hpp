#pragma once
// Removes from a report message what could identify the user or this Mac, or let someone act as
// them, before it leaves the process: paths, e-mail addresses, network and MAC addresses, local
// host names and this computer's own name, quoted text, credentials and non-ASCII words, also
// where they are percent-encoded once or more. Markers stand in their place: "<path>",
// "<email>", "<ip>", "<host>", "<secret>", a quotation mark, "…" and the closing one. The result
// holds at most 200 characters.

#include <string>
#include <string_view>

namespace vemo::report {

inline constexpr std::size_t kScrubbedMessageLimit = 200;  // characters, not bytes

// `host_name` is this computer's name as gethostname gives it; the first form asks for it.
std::string scrub_message(std::string_view message);
std::string scrub_message(std::string_view message, std::string_view host_name);

}  // namespace vemo::report
