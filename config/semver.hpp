#pragma once
// Semantic versions as Semantic Versioning 2.0.0 writes them: major.minor.patch, an optional
// pre-release after "-" and optional build metadata after "+".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // dot-separated identifiers; empty when there is none
  std::string build_metadata;  // dot-separated identifiers; empty when there is none

  // Strict: no white space, no leading "v", no leading zeros in numbers, no empty identifier.
  static Result<SemVer> parse(std::string_view text);

  // "{major}.{minor}.{patch}", then "-" and the pre-release and "+" and the build metadata when
  // they are present.
  std::string text() const;

  // Precedence by the standard (a release is above its pre-releases; numeric identifiers below
  // alphanumeric ones; a longer list wins a tie), then build metadata, which the standard
  // ignores: none sorts below some, and identifiers compare as pre-release ones do.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace vemo::config
