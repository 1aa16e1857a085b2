#pragma once
// Names that the access rules, the framework and the shell must spell alike.

namespace vemo::config {

// The label of the one window whose pages may invoke commands.
inline constexpr const char* kReaderWindowLabel = "reader";

// The name of the framework-version query of the "app" family.
inline constexpr const char* kToolkitVersionCommand = "toolkit_version";

}  // namespace vemo::config
