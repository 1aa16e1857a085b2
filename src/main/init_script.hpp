#pragma once
// The reader window's own initialization script: it marks every page with the platform, the dark
// colour scheme and the launch time, draws the opening splash on the window's first about: page,
// and defines window.__vemoSay, through which the page shows which update is being put in place.

#include <string>
#include <string_view>

namespace vemo::shell {

// The whole script for a launch at `launched` (decimal milliseconds since the epoch).
std::string reader_init_script(std::string_view launched);

}  // namespace vemo::shell
