#pragma once
// Values fixed at build time that environment variables may override.

#include <optional>
#include <string>
#include <string_view>

namespace vemo::shell {

// The account server the reading server talks to when VEMO_ACCOUNT_URL is not set at all.
inline constexpr std::string_view kAccountServerAddress = "https://account.vemo.one";

// Whether a flag text turns public mode on: exactly "1", or "true" in any ASCII letter case.
bool is_public_value(std::string_view value);

// Public mode: the built-in flag or VEMO_PUBLIC (unset or not UTF-8 counts as empty). The built-in
// flag is on, so this is always true in this build.
bool is_public();

// The variable's value when it is set and valid UTF-8, even when empty; otherwise its built-in
// default (VEMO_COLLECTION_URL, VEMO_MODELS_URL, VEMO_SENTRY_DSN); otherwise nothing.
std::optional<std::string> env_or_default(const std::string& name);

}  // namespace vemo::shell
