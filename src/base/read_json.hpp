#pragma once
// JSON from outside (the page, the account server, the reading server, the update host, the
// data channel, files in the user's folders), read within a size and a nesting limit before
// anything else touches it: copying, comparing or writing out a value recurses once per level,
// so a value nested deep enough would overflow the stack of whoever copies it. The reader keeps
// its own levels on the heap and never builds a value deeper than the limit.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemo {

struct JsonLimits {
  std::size_t max_bytes;
  // Levels of arrays and objects around a value: 1 in [1], 2 in {"a":[1]}.
  int max_depth = 64;
};

enum class JsonRefusal { too_large, too_deep, malformed };

// Told each member name of an object within the limit, with the object's level (1 for the
// outermost), as it is read: the value read keeps only the last of a name given twice, so a
// reader that refuses duplicates counts them here.
using JsonNameSeen = std::function<void(int level, const std::string& name)>;

// The one JSON value the whole text holds (white space around it aside), or why not.
std::expected<nlohmann::json, JsonRefusal> read_json(std::string_view text, JsonLimits limits,
                                                     const JsonNameSeen& names = {});

// As read_json, but a member or element nested past the limit is left out of the value that
// holds it instead of refusing the whole text; `left_out` tells whether anything was.
struct PrunedJson {
  nlohmann::json value;
  bool left_out = false;
};
std::expected<PrunedJson, JsonRefusal> read_json_leaving_out_deep(std::string_view text,
                                                                  JsonLimits limits,
                                                                  const JsonNameSeen& names = {});

}  // namespace vemo
