#pragma once
// Minisign public keys and signatures, and their verification on OpenSSL: Ed25519 over the file
// (legacy "Ed") or over its BLAKE2b-512 digest (prehashed "ED"), the key id match, and the global
// signature over the signature and the trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (RFC 4648 alphabet, "=" fill required, no stray bits), nothing else accepted.
Result<std::string> decode_base64(std::string_view text);

// The text of a public-key file ("untrusted comment: ..." then the key line), or the key line
// alone.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

Result<void> minisign_verify(const MinisignKey& key, const MinisignSignature& signature,
                             std::string_view bytes);

}  // namespace vemo::update
