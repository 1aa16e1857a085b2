/*
 * Filters an answer's Content-Type and picks its body form: JSON as text, anything else as bytes
 * tagged with that type.
 */
#include "direct/read_reply_body.hpp"

#include <algorithm>

namespace vemo::direct {

std::string kept_content_type(const std::optional<std::string>& header) {
  if (!header) return {};
  const bool plain = std::ranges::all_of(*header, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Any other byte, such as CR, LF or a UTF-8 byte, drops the whole header.
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  return plain ? *header : std::string();
}

BodyForm answer_form(std::string_view content_type) {
  if (content_type.starts_with("application/json")) return BodyForm::text();
  return BodyForm::bytes(content_type);
}

}  // namespace vemo::direct
