/*
 * Converts between the offer's JSON candidates and the stack's candidate types, spots
 * server-reflexive candidates, and builds the compact answer message with its optional offer id.
 */
#include "direct/offer_answer.hpp"

namespace vemo::direct {
namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::vector<webrtc::RemoteCandidate> candidate_inits_from_offer(const nlohmann::json& candidates) {
  std::vector<webrtc::RemoteCandidate> inits;
  // A non-array yields an empty list rather than an error.
  if (!candidates.is_array()) return inits;
  for (const nlohmann::json& entry : candidates) {
    if (!entry.is_object()) continue;
    std::optional<std::string> candidate = text_member(entry, "candidate");
    if (!candidate) continue;
    webrtc::RemoteCandidate init{.candidate = std::move(*candidate),
                                 .sdp_mid = text_member(entry, "sdpMid"),
                                 .username_fragment = text_member(entry, "usernameFragment")};
    // Only an unsigned number was written as a non-negative integer that fits in 64 bits.
    if (const auto index = entry.find("sdpMLineIndex");
        index != entry.end() && index->is_number_unsigned()) {
      // For example, 65537 becomes 1; a negative or fractional index is skipped and leaves the
      // field at its default.
      init.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>() % 65536);
    }
    inits.push_back(std::move(init));
  }
  return inits;
}

nlohmann::json ice_candidate_json(const webrtc::LocalCandidate& candidate) {
  return {{"candidate", candidate.candidate},
          {"sdpMLineIndex", candidate.sdp_mline_index},
          {"sdpMid", candidate.sdp_mid.value_or("0")}};
}

bool is_server_reflexive(const nlohmann::json& candidate) {
  const auto text = text_member(candidate, "candidate");
  // With spaces on both sides, a longer type word that starts with "srflx" does not match, and an
  // entry with no "candidate" string is never reflexive.
  return text && text->find(" typ srflx ") != std::string::npos;
}

std::string answer_message(const std::vector<nlohmann::json>& candidates, std::string_view offer_id,
                           std::string_view sdp) {
  nlohmann::json payload = {
      {"candidates", candidates}, {"sdp", std::string(sdp)}, {"type", "answer"}};
  // An empty offer id omits the "id" key entirely.
  if (!offer_id.empty()) payload["id"] = std::string(offer_id);
  const nlohmann::json message = {{"from", "mac"}, {"payload", payload}, {"type", "answer"}};
  // Indent -1 gives compact output; invalid UTF-8 in the SDP is replaced instead of making dump
  // throw.
  return message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vemo::direct
