#pragma once
// The encoder that puts this computer's device id and display name into signalling addresses.

#include <string>
#include <string_view>

namespace vemo::direct {

// Every byte except ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace vemo::direct
