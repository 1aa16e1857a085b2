#include "direct/channel_message.hpp"

#include <nlohmann/json.hpp>

#include "base/read_json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vemo::direct {
namespace {

// The id as the log has always shown it: quoted, with '"', '\' and control characters escaped.
std::string shown_id(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (const char c : *id) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          constexpr std::string_view kHex = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\")";
}

}  // namespace

ChannelMessage read_channel_message(std::string_view payload) {
  if (!is_valid_utf8(payload)) return IgnoredMessage{};
  // No message the channel carries comes near the size; the depth keeps a browser's nesting
  // away from every copy made later.
  const auto read = read_json(payload, {std::size_t(1) << 20, 64});
  if (!read || !read->is_object()) return IgnoredMessage{};
  const nlohmann::json& message = *read;

  if (const auto hello = message.find("hello");
      hello != message.end() && hello->is_boolean() && hello->get<bool>()) {
    const auto token = message.find("token");
    if (token != message.end() && token->is_string())
      return HelloMessage{token->get<std::string>()};
    return HelloMessage{};
  }
  // Only an unsigned number is an integer written without sign, fraction or exponent that fits.
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return IgnoredMessage{};
  const auto path = message.find("path");
  if (path == message.end() || !path->is_string()) return IgnoredMessage{};
  return ReadRequest{id->get<std::uint64_t>(), path->get<std::string>()};
}

std::string hello_refused_line(const std::optional<std::string>& browser_id,
                               const std::optional<std::string>& mac_id) {
  return subst("hello: refused (browser {}, this Mac {})", shown_id(browser_id), shown_id(mac_id));
}

}  // namespace vemo::direct
