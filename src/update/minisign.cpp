/*
 * Reads minisign public-key and signature files and checks a file's bytes against them with
 * OpenSSL's Ed25519. Base64 is decoded strictly, and each decoded blob is split by fixed offsets
 * into algorithm, key id and key or signature bytes. minisign_verify needs matching key ids. It
 * then checks the file signature, over the BLAKE2b-512 digest when the algorithm is "ED" and over
 * the raw bytes when it is "Ed". Last, it checks the global signature over the signature bytes
 * followed by the trusted comment.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace vemo::update {

namespace {

// Standard alphabet only: '-', '_', '=' and white space give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a small text file; a carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The text after the last line feed is a line of its own. For example, "a\nb" gives a and b,
  // while "a\n" gives only a.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Callers pass exactly N bytes, cut by substr from a blob whose total size was checked first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const MinisignKey& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest, so the digest argument is null and the message goes whole to
  // the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) {
    return fail("BLAKE2b-512 is not available");
  }
  // The raw 64 digest bytes are returned, not hex.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // An empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return fail(subst("its length {} is not a multiple of 4", text.size()));
  std::size_t fill = 0;
  // Up to two trailing '=' are counted as padding; an '=' anywhere else fails as an invalid
  // character.
  if (!text.empty() && text.back() == '=') ++fill;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++fill;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - fill; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return fail(subst("invalid character at offset {}", i));
    // Old high bits shift out of the 32-bit value, but only the low count+8 bits are ever used.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // For "TWE=", T (19) and W (22) give 1238 with count 12, which emits 1238>>4 = 77 ('M'). E
      // (4) then brings count to 10 and emits 97 ('a'). That leaves 2 bits, both zero.
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Whatever is left below a byte must be zero, or two texts would decode alike.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return fail("its last bits are not zero");
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  std::string_view key_line;
  // The key file is either one key line, or an untrusted comment line followed by the key line;
  // trailing empty lines are ignored.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return fail("not an untrusted comment and a key line");
  }
  const auto bytes = decode_base64(key_line);
  if (!bytes) return fail("the key line is not base64: " + bytes.error());
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
  if (bytes->size() != 42) return fail(subst("the key is {} bytes, not 42", bytes->size()));
  if (bytes->substr(0, 2) != "Ed") return fail("the key is not an Ed25519 key");
  MinisignKey key;
  copy_bytes(key.key_id, bytes->substr(2, 8));
  copy_bytes(key.public_key, bytes->substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4) return fail(subst("{} lines instead of 4", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is no trusted comment");

  const auto sig = decode_base64(lines[1]);
  if (!sig) return fail("the signature line is not base64: " + sig.error());
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (sig->size() != 74) return fail(subst("the signature is {} bytes, not 74", sig->size()));
  MinisignSignature out;
  const auto algorithm = sig->substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("the signature's algorithm is unknown");
  }
  copy_bytes(out.key_id, sig->substr(2, 8));
  copy_bytes(out.signature, sig->substr(10, 64));
  // Only the text after the prefix is kept, since that is what the global signature covers.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

  const auto global = decode_base64(lines[3]);
  if (!global) return fail("the global signature is not base64: " + global.error());
  if (global->size() != 64) {
    return fail(subst("the global signature is {} bytes, not 64", global->size()));
  }
  copy_bytes(out.global_signature, *global);
  return out;
}

Result<void> minisign_verify(const MinisignKey& key, const MinisignSignature& signature,
                             std::string_view bytes) {
  if (key.key_id != signature.key_id) {
    // minisign writes key ids as the little-endian number in upper-case hexadecimal.
    auto id_text = [](const std::array<std::uint8_t, 8>& id) {
      // The bytes are reversed so that the hex shows the id as its little-endian number,
      // upper-cased to match minisign's own output.
      std::string reversed(id.rbegin(), id.rend());
      std::string hex = hex_lower(reversed);
      for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return hex;
    };
    return fail(subst("signed with key {}, not with the key {} of this build",
                      id_text(signature.key_id), id_text(key.key_id)));
  }
  std::string digest;
  std::string_view message = bytes;
  // For "ED" the signed message is the 64-byte BLAKE2b-512 digest of the file, not the file
  // itself.
  if (signature.prehashed) {
    auto hashed = blake2b512(bytes);
    if (!hashed) return fail(hashed.error());
    digest = std::move(*hashed);
    message = digest;
  }
  if (!ed25519_verify(key, signature.signature, message)) {
    return fail("the signature does not match the file");
  }
  // The global message is the 64 signature bytes followed directly by the trusted comment text, so
  // changing that comment breaks this check.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature, global_message)) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace vemo::update
