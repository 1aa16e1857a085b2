#pragma once
// JSON as this subsystem writes it to the account server and on the data channel: compact,
// object keys in byte order, strings escaping only '"', '\' and U+0000..U+001F (\b \t \n \f \r,
// else \u00xx in lower-case hex), everything else as its UTF-8 bytes.

#include <string>

#include <nlohmann/json.hpp>

namespace vemo::direct {

// nlohmann's compact dump already writes exactly this; the function pins the settings. Texts in
// the value must be UTF-8 (all of ours come from parsed JSON or our own literals).
inline std::string to_wire_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

}  // namespace vemo::direct
