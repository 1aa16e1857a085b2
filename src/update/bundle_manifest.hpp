#pragma once
// What an install unpacked, entry by entry, taken from the archive as it was written (never read
// back from the folder, which other programs of the user can change): the step with
// administrator rights puts in place these entries and nothing else.

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vemo::update {

struct ManifestEntry {
  enum class Kind { folder, file, link };
  Kind kind = Kind::folder;
  unsigned mode = 0;       // permission bits of a folder or file, at most 0777
  std::uint64_t size = 0;  // a file's
  std::string sha256;      // a file's, 64 lowercase hexadecimal digits
  std::string target;      // a link's
};

// By path below the folder unpacked into: its components joined by "/", none empty, "." or "..".
using BundleManifest = std::map<std::string, ManifestEntry>;

// The SHA-256 of a file's content as it is written, holes included.
class ContentHash {
 public:
  ContentHash();
  void add(std::string_view bytes);
  void add_zeros(std::uint64_t count);
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// The entries of the folder `bundle` (a top-level path of the manifest) as the step reads them:
// six fields an entry, each ended by NUL: kind ("d", "f" or "l"), path inside the bundle ("." for
// the bundle folder, first, then the others in byte order), mode in three octal digits, size in
// decimal, SHA-256, target; a field the kind does not have is empty.
std::string manifest_text(const BundleManifest& manifest, const std::string& bundle);

}  // namespace vemo::update
