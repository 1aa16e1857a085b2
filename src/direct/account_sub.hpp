#pragma once
// Resolves an account token to the account's id ("sub") at the account server: OpenID discovery
// (the userinfo endpoint, cached in the introduction) and then userinfo with the token as bearer.

#include <optional>
#include <string>

#include "direct/introduction.hpp"

namespace vemo::direct {

// The "sub" text for the token, or nothing when it cannot be resolved for any reason (an empty
// token sends no request). Logs nothing and retries nothing. A discovered endpoint stays cached
// for the life of the introduction, even when requests to it fail.
rt::Task<std::optional<std::string>> account_sub(const Introduction& introduction,
                                                 std::string token);

}  // namespace vemo::direct
