#pragma once
// The page's sharing_proof command: the user's consent, in a native dialog, that the user's other
// devices may read this computer's books, answered with a proof the reading server can check.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/command.hpp"
#include "framework/dialog.hpp"

namespace vemo::shell {

inline constexpr const char* kConsentTitle = "Let your devices read this Mac's books?";
inline constexpr const char* kConsentMessage =
    "Your devices signed in to your Vemo One account will be able to read this Mac's books while "
    "Vemo One is open here. No book is copied to any server.";

// "{seconds}.{hex}": HMAC-SHA256 keyed with the key's characters as bytes (never hex-decoded),
// over "{account_id}:{seconds}", as 64 lowercase hex digits.
std::string sharing_proof_text(std::string_view key, std::string_view account_id,
                               std::uint64_t seconds);

// Shows the dialog and says whether the accepting button was chosen.
using ConsentAsker = std::function<bool(const fw::MessageDialog&)>;
// Whole seconds since the epoch, 0 before it.
using SecondsClock = std::function<std::uint64_t()>;

// Reads accountId, title, message, confirm and cancel (each an optional string; the framework's
// argument error otherwise) and answers the proof as a JSON string: empty without a key, without
// an account id, or without consent, in which cases no proof is made.
Result<nlohmann::json> sharing_proof(const fw::Invocation& call, std::string_view key,
                                     const ConsentAsker& ask, const SecondsClock& now);

// The wall clock as above.
std::uint64_t unix_seconds_now();

}  // namespace vemo::shell
