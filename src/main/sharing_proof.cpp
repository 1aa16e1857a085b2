/*
 * Answers the page's sharing_proof command. It reads the dialog texts, asks for consent through
 * the asker the caller passes in, and only on consent signs the account id and the clock's seconds
 * with the key.
 */
#include "main/sharing_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace vemo::shell {

std::string sharing_proof_text(std::string_view key, std::string_view account_id,
                               std::uint64_t seconds) {
  const std::string stamp = std::to_string(seconds);
  // For example, account "a1" at 42 seconds signs "a1:42" and answers "42." followed by 64 hex
  // digits.
  const std::string message = std::string(account_id) + ":" + stamp;
  unsigned char code[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed HMAC call panics instead of returning an error.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), code, &length))
    panic("HMAC-SHA256 is not available");
  return stamp + "." + hex_lower(std::string_view(reinterpret_cast<const char*>(code), length));
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 gives a negative count, which is clamped to 0 so that the unsigned cast
  // cannot wrap.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<nlohmann::json> sharing_proof(const fw::Invocation& call, std::string_view key,
                                     const ConsentAsker& ask, const SecondsClock& now) {
  using Text = std::optional<std::string>;
  auto account_id = fw::read_arg<Text>(call, "accountId");
  if (!account_id) return fail(account_id.error());
  auto title = fw::read_arg<Text>(call, "title");
  if (!title) return fail(title.error());
  auto message = fw::read_arg<Text>(call, "message");
  if (!message) return fail(message.error());
  auto confirm = fw::read_arg<Text>(call, "confirm");
  if (!confirm) return fail(confirm.error());
  auto cancel = fw::read_arg<Text>(call, "cancel");
  if (!cancel) return fail(cancel.error());

  const std::string account = account_id->value_or("");
  // This check comes after all arguments are read, so a malformed argument is still an error even
  // when no proof could be made. Without a key or an account, no dialog is shown.
  if (key.empty() || account.empty()) return nlohmann::json("");

  // A text given empty stays empty: only an absent one takes the default.
  const fw::MessageDialog dialog{message->value_or(kConsentMessage), title->value_or(kConsentTitle),
                                 fw::MessageKind::info, confirm->value_or("Share"),
                                 cancel->value_or("Cancel")};
  if (!ask(dialog)) return nlohmann::json("");
  return nlohmann::json(sharing_proof_text(key, account, now()));
}

}  // namespace vemo::shell
