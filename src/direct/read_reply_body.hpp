#pragma once
// The reply bodies of the request proxy: its own refusals, and the reading server's answer turned
// into text that travels as a JSON string.

#include <optional>
#include <string>
#include <string_view>

#include "direct/reply_text.hpp"

namespace vemo::direct {

inline constexpr std::string_view kNotAuthenticatedBody = R"({"error":"not_authenticated"})";
inline constexpr std::string_view kSharingOffBody = R"({"error":"sharing_off"})";
inline constexpr std::string_view kBadPathBody = R"({"error":"bad_path"})";
inline constexpr std::string_view kReaderUnavailableBody = R"({"error":"reader_unavailable"})";
inline constexpr std::string_view kUnreadableBody = R"({"error":"unreadable"})";
// A request refused because too many of its connection's requests wait already, with status 503.
inline constexpr std::string_view kBusyBody = R"({"error":"busy"})";

// The answer's Content-Type as passed on: unchanged when every byte is a tab or in 32..126,
// otherwise (also when absent) the empty text.
std::string kept_content_type(const std::optional<std::string>& header);

// How an answer's bytes become its reply's body text: a JSON answer (content type starting with
// the exact bytes "application/json") as UTF-8 text with U+FFFD for each ill-formed sequence;
// anything else as {"body_b64":<standard padded Base64>,"content_type":<kept content type>}.
BodyForm answer_form(std::string_view content_type);

}  // namespace vemo::direct
