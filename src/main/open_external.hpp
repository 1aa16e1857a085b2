#pragma once
// Opening an https address in the user's browser through the desktop's opener.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::shell {

inline constexpr std::size_t kMaxExternalAddressBytes = 2048;

// Starts the opener with the address; the error is the system's text when it cannot start.
using ExternalOpener = std::function<Result<void>(const std::string& address)>;

// The address trimmed of white space, when it may be opened: at most 2048 bytes, not empty, no
// line feed, carriage return or NUL, and starting with "https://" exactly. Otherwise "that
// address is not allowed".
Result<std::string> vet_external_address(std::string_view url);

// Vets the address and hands it to the opener; "could not open the browser ({})" when the
// opener cannot start.
Result<void> open_external(std::string_view url, const ExternalOpener& opener);

// The desktop's opener: xdg-open (found on the search path) with the address as its only
// argument, standard streams inherited. The child is reaped in the background, never watched.
Result<void> open_with_desktop(const std::string& address);

}  // namespace vemo::shell
