#include "base/read_json.hpp"

namespace vemo {

std::expected<PrunedJson, JsonRefusal> read_json_leaving_out_deep(std::string_view text,
                                                                  JsonLimits limits,
                                                                  const JsonNameSeen& names) {
  if (text.size() > limits.max_bytes) return std::unexpected(JsonRefusal::too_large);
  // The parser takes a NUL for the end of its input and would read "{}\0junk" as "{}"; no
  // JSON text holds one (not even inside a string), so the whole text could never be one value.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonRefusal::malformed);
  PrunedJson read;
  // The reader asks before it keeps each value; one that lies too deep is dropped with all it
  // holds, and nothing below it is ever built.
  const nlohmann::json::parser_callback_t within_depth =
      [&read, &names, max_depth = limits.max_depth](int depth, nlohmann::json::parse_event_t event,
                                                    const nlohmann::json& parsed) {
        if (depth <= max_depth) {
          if (names && event == nlohmann::json::parse_event_t::key) {
            names(depth, parsed.get_ref<const std::string&>());
          }
          return true;
        }
        read.left_out = true;
        return false;
      };
  read.value = nlohmann::json::parse(text, within_depth, /*allow_exceptions=*/false);
  if (read.value.is_discarded()) return std::unexpected(JsonRefusal::malformed);
  return read;
}

std::expected<nlohmann::json, JsonRefusal> read_json(std::string_view text, JsonLimits limits,
                                                     const JsonNameSeen& names) {
  auto read = read_json_leaving_out_deep(text, limits, names);
  if (!read) return std::unexpected(read.error());
  if (read->left_out) return std::unexpected(JsonRefusal::too_deep);
  return std::move(read->value);
}

}  // namespace vemo
