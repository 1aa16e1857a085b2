/*
 * Computes SHA-256 digests of file content through an OpenSSL digest context, and turns a manifest
 * into the NUL-separated text that the administrator step reads. A ContentHash is built, then fed
 * with add and add_zeros in the order the bytes lie in the file, then finished once with hex.
 * manifest_text writes the bundle's own entry first, then every entry below it.
 */
#include "update/bundle_manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace vemo::update {

void ContentHash::Free::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

ContentHash::ContentHash() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    panic("SHA-256 is not available");
  }
}

void ContentHash::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    panic("SHA-256 could not take more bytes");
  }
}

// Zeros come from one static 64 KiB buffer, so a hole of any size needs no allocation. For
// example, a hole of 150000 bytes goes in as 65536, 65536 and 18928.
void ContentHash::add_zeros(std::uint64_t count) {
  static constexpr std::array<char, 65536> kZeros{};
  while (count > 0) {
    const auto piece = std::min<std::uint64_t>(count, kZeros.size());
    add(std::string_view(kZeros.data(), piece));
    count -= piece;
  }
}

// Finishes the digest, so the context takes no further bytes; call it once, after the last add.
std::string ContentHash::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) panic("SHA-256 could not finish");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

namespace {

// Only the low nine bits are written, three to an octal digit: 0755 gives "755", and any higher
// bits are dropped.
std::string octal_mode(unsigned mode) {
  return {char('0' + (mode >> 6 & 7)), char('0' + (mode >> 3 & 7)), char('0' + (mode & 7))};
}

}  // namespace

std::string manifest_text(const BundleManifest& manifest, const std::string& bundle) {
  std::string out;
  const auto add = [&out](const std::string& path, const ManifestEntry& entry) {
    const bool file = entry.kind == ManifestEntry::Kind::file;
    const bool link = entry.kind == ManifestEntry::Kind::link;
    const std::string kind = file ? "f" : link ? "l" : "d";
    for (const std::string& field :
         {kind, path, link ? std::string() : octal_mode(entry.mode),
          file ? std::to_string(entry.size) : std::string(), file ? entry.sha256 : std::string(),
          link ? entry.target : std::string()}) {
      out += field;
      out += '\0';
    }
  };
  const auto top = manifest.find(bundle);
  // A bundle with no entry of its own gives empty text, not a partial listing.
  if (top == manifest.end()) return out;
  add(".", top->second);
  const std::string below = bundle + "/";
  // The map keeps paths in byte order, so every path starting with "bundle/" lies in one run from
  // lower_bound. The loop stops at the first path that does not start with it. The slash keeps a
  // sibling such as "bundle0" out.
  for (auto it = manifest.lower_bound(below); it != manifest.end() && it->first.starts_with(below);
       ++it) {
    add(it->first.substr(below.size()), it->second);
  }
  return out;
}

}  // namespace vemo::update
