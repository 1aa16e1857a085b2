#pragma once
// The texts of answering a browser's offer: its candidates as the stack takes them, our local
// candidates as the browser takes them, and the answer posted to the signalling service.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/webrtc/peer_connection.hpp"

namespace vemo::direct {

// One init per element of the offer's "candidates" that is an object with a string
// "candidate", in order. "sdpMid" and "usernameFragment" count only as strings; "sdpMLineIndex"
// only as an unsigned integer without fraction or exponent, taken modulo 65536.
std::vector<webrtc::RemoteCandidate> candidate_inits_from_offer(const nlohmann::json& candidates);

// {"candidate":...,"sdpMLineIndex":...,"sdpMid":...}; a candidate without a media id gets "0".
nlohmann::json ice_candidate_json(const webrtc::LocalCandidate& candidate);

// Whether a stored candidate is server-reflexive (its text holds " typ srflx ").
bool is_server_reflexive(const nlohmann::json& candidate);

// The compact answer body: {"from":"mac","payload":{"candidates":[...],"id":<offer id, only when
// not empty>,"sdp":<local description>,"type":"answer"},"type":"answer"}.
std::string answer_message(const std::vector<nlohmann::json>& candidates, std::string_view offer_id,
                           std::string_view sdp);

}  // namespace vemo::direct
