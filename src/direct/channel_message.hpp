#pragma once
// What a browser sends on the data channel "vemo-read", and the hello's answers and log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vemo::direct {

// {"hello":true,"token":...}; a token that is absent or not a string reads as empty.
struct HelloMessage {
  std::string token;
};

// {"id":<integer 0..2^64-1 without fraction or exponent>,"path":<string>}; other keys ignored.
struct ReadRequest {
  std::uint64_t id = 0;
  std::string path;
};

struct IgnoredMessage {};

using ChannelMessage = std::variant<IgnoredMessage, HelloMessage, ReadRequest>;

// Reads one message payload (text or binary alike). A hello wins over a request; anything that
// is not UTF-8, not JSON or of another shape is ignored.
ChannelMessage read_channel_message(std::string_view payload);

inline constexpr std::string_view kHelloAccepted = R"({"hello":true})";
inline constexpr std::string_view kHelloRefused = R"({"error":"not_this_account"})";

// "hello: refused (browser {}, this Mac {})" with each account id as None or Some("id").
std::string hello_refused_line(const std::optional<std::string>& browser_id,
                               const std::optional<std::string>& mac_id);

}  // namespace vemo::direct
