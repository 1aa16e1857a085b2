/*
 * Verifies a download against a release signature. The configured public key and the signature
 * each arrive as base64 of a minisign file's text, and each is decoded, checked to be UTF-8 and
 * parsed, in that order. Only then does minisign_verify look at the bytes. Each stage's error is
 * wrapped in text that names that stage.
 */
#include "update/signature_check.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "update/minisign.hpp"

namespace vemo::update {

Result<std::string> decode_base64_text(std::string_view text, std::string_view noun) {
  auto bytes = decode_base64(trim_white_space(text));
  if (!bytes) return fail(subst("the {} is not base64 ({})", noun, bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail(subst("the {} is not text", noun));
  return bytes;
}

Result<void> verify_download_signature(std::string_view pubkey, std::string_view bytes,
                                       std::string_view signature) {
  const auto key_text = decode_base64_text(pubkey, "public key");
  if (!key_text) return fail(key_text.error());
  const auto key = parse_minisign_key(*key_text);
  if (!key) return fail(subst("the public key could not be read ({})", key.error()));
  const auto signature_text = decode_base64_text(signature, "signature");
  if (!signature_text) return fail(signature_text.error());
  const auto parsed = parse_minisign_signature(*signature_text);
  if (!parsed) return fail(subst("the signature could not be read ({})", parsed.error()));
  // Key, signature and file bytes meet only here, so a key id mismatch and a bad signature both
  // come back as this one error.
  const auto verified = minisign_verify(*key, *parsed, bytes);
  if (!verified)
    return fail(subst("the download is not the release's signed file ({})", verified.error()));
  return {};
}

}  // namespace vemo::update
