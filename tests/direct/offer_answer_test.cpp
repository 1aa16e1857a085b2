/*
 * Checks the translation between the browser's JSON and the WebRTC side. An offer's candidate list
 * becomes remote candidates, local candidates become the JSON objects the browser reads, and
 * server-reflexive ones are recognised. The answer frame is checked as exact compact text, so key
 * order and escaping matter.
 */
#include "direct/offer_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::direct {
namespace {

using nlohmann::json;

// Renders a candidate on one line so that the whole parse result compares as a vector of strings.
// An absent optional shows as "-", a string in quotes, and a number in decimal.
std::string shown(const webrtc::RemoteCandidate& c) {
  auto opt = [](const auto& v) {
    if (!v) return std::string("-");
    // The branch is chosen at compile time, because to_string has no overload for a string
    // optional's value.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
      return "'" + *v + "'";
    else
      return std::to_string(*v);
  };
  return "'" + c.candidate + "' mid=" + opt(c.sdp_mid) + " index=" + opt(c.sdp_mline_index) +
         " ufrag=" + opt(c.username_fragment);
}

// Entries that are not objects, or whose candidate is not a string, are dropped, while a wrongly
// typed optional field is simply left empty. The expected indices keep the low 16 bits: 65537
// gives 1, 70000 gives 70000 - 65536 = 4464, and the largest 64-bit value gives 65535. Negative,
// fractional or string indices give none, as does 1e0, which parses as a float.
TEST(OfferAnswerTest, TakesTheUsableCandidatesOfTheOffer) {
  const json offer = json::parse(R"([
    {"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,
     "usernameFragment":"u"},
    "not an object",
    {"sdpMid":"0"},
    {"candidate":7},
    {"candidate":"","sdpMid":"","usernameFragment":""},
    {"candidate":"a","sdpMLineIndex":65537},
    {"candidate":"b","sdpMLineIndex":70000},
    {"candidate":"c","sdpMLineIndex":18446744073709551615},
    {"candidate":"d","sdpMLineIndex":-1},
    {"candidate":"e","sdpMLineIndex":1.5},
    {"candidate":"f","sdpMLineIndex":1e0},
    {"candidate":"g","sdpMLineIndex":"0","sdpMid":0,"usernameFragment":null}
  ])");
  std::vector<std::string> got;
  for (const auto& init : candidate_inits_from_offer(offer))
    got.push_back(shown(init));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "'candidate:1 1 udp 1 127.0.0.1 5000 typ host' mid='0' index=0 ufrag='u'",
                     "'' mid='' index=- ufrag=''",
                     "'a' mid=- index=1 ufrag=-",
                     "'b' mid=- index=4464 ufrag=-",
                     "'c' mid=- index=65535 ufrag=-",
                     "'d' mid=- index=- ufrag=-",
                     "'e' mid=- index=- ufrag=-",
                     "'f' mid=- index=- ufrag=-",
                     "'g' mid=- index=- ufrag=-",
                 }));
  // An object in place of an array yields no candidates.
  EXPECT_TRUE(candidate_inits_from_offer(json::object()).empty());
}

// An absent mid is written as "0", an empty one stays empty, and the keys come out sorted.
TEST(OfferAnswerTest, DescribesLocalCandidatesForTheBrowser) {
  EXPECT_EQ(
      ice_candidate_json({"candidate:1 1 UDP 5 127.0.0.1 4000 typ host", 0, ""}).dump(),
      R"({"candidate":"candidate:1 1 UDP 5 127.0.0.1 4000 typ host","sdpMLineIndex":0,"sdpMid":""})");
  EXPECT_EQ(ice_candidate_json({"candidate:x", 2, std::nullopt}).dump(),
            R"({"candidate":"candidate:x","sdpMLineIndex":2,"sdpMid":"0"})");
  EXPECT_TRUE(is_server_reflexive(ice_candidate_json(
      {"candidate:2 1 UDP 4 198.51.100.7 4001 typ srflx raddr 0.0.0.0 rport 0", 0, "0"})));
  EXPECT_FALSE(is_server_reflexive(ice_candidate_json({"candidate:1 typ host", 0, "0"})));
  // Only a full candidate line is recognised: the bare text "x typ srflx" is not, and neither is a
  // non-string candidate.
  EXPECT_FALSE(is_server_reflexive(json{{"candidate", "x typ srflx"}}));
  EXPECT_FALSE(is_server_reflexive(json{{"candidate", 3}}));
}

// The expected text has no spaces, keys in byte order at every level, and CR LF escaped. The
// non-ASCII UTF-8 bytes are passed through unescaped.
TEST(OfferAnswerTest, WritesTheAnswerCompactlyWithKeysInByteOrder) {
  const std::vector<json> candidates = {
      ice_candidate_json({"candidate:1 1 UDP 5 127.0.0.1 4000 typ host", 0, ""})};
  EXPECT_EQ(answer_message(candidates, "offer-7", "v=0\r\na=x:\xC3\xA9\r\n"),
            "{\"from\":\"mac\",\"payload\":{\"candidates\":[{\"candidate\":\"candidate:1 1 UDP 5 "
            "127.0.0.1 4000 typ host\",\"sdpMLineIndex\":0,\"sdpMid\":\"\"}],\"id\":\"offer-7\","
            "\"sdp\":\"v=0\\r\\na=x:\xC3\xA9\\r\\n\",\"type\":\"answer\"},\"type\":\"answer\"}");
  // With an empty offer id the id key is left out, while an empty candidate list is still written
  // as [].
  EXPECT_EQ(
      answer_message({}, "", "v=0"),
      R"({"from":"mac","payload":{"candidates":[],"sdp":"v=0","type":"answer"},"type":"answer"})");
}

}  // namespace
}  // namespace vemo::direct
