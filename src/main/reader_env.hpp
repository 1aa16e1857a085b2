#pragma once
// The shell's environment as the launch reads it.

#include <optional>
#include <string>

namespace vemo::shell {

// The variable's value when it is set and valid UTF-8 (an empty value included), else nothing.
std::optional<std::string> env_text(const char* name);

// Whether the variable is set at all, whatever its value.
bool env_is_set(const char* name);

}  // namespace vemo::shell
