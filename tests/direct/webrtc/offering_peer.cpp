// A remote reader in a process of its own, for tests that stop it without a word: it offers the
// channel "vemo-read" on loopback, then passes messages between its standard streams and the
// channel. One JSON object per line:
//
//   out  {"offer":{"sdp":S,"candidates":[...]}}   its offer and gathered candidates
//   in   {"answer":{"sdp":S,"candidates":[...]}}  the answer and the answering side's candidates
//   out  {"open":true}                            the channel is open (false: it closed first)
//   in   {"send":TEXT}                            sent on the channel
//   out  {"message":TEXT}                         each message that arrives on it
//
// It closes its connection and ends when its standard input ends.

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/offer_answer.hpp"
#include "direct/webrtc/peer_connection.hpp"

namespace {

using namespace std::chrono_literals;
using vemo::Result;
namespace rt = vemo::rt;
namespace webrtc = vemo::direct::webrtc;

std::mutex out_mutex;

void say(const nlohmann::json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

template <class T>
T must(std::optional<Result<T>> outcome, const char* what) {
  if (!outcome || !*outcome) {
    std::cerr << what << ": " << (outcome ? outcome->error() : "took too long") << std::endl;
    std::exit(1);
  }
  return std::move(**outcome);
}

void must(std::optional<Result<void>> outcome, const char* what) {
  if (!outcome || !*outcome) {
    std::cerr << what << ": " << (outcome ? outcome->error() : "took too long") << std::endl;
    std::exit(1);
  }
}

struct Candidates {
  std::mutex mutex;
  std::vector<nlohmann::json> list;
};

rt::Task<void> keep_candidate(std::shared_ptr<Candidates> candidates,
                              std::optional<webrtc::LocalCandidate> candidate) {
  if (candidate) {
    std::lock_guard lock(candidates->mutex);
    candidates->list.push_back(vemo::direct::ice_candidate_json(*candidate));
  }
  co_return;
}

rt::Task<void> pass_on(std::string message) {
  say({{"message", std::move(message)}});
  co_return;
}

rt::Task<void> nothing() {
  co_return;
}

}  // namespace

int main() {
  const webrtc::PeerConfig config{.stun_urls = {}, .local_addresses = {"127.0.0.1"}};
  const std::shared_ptr<webrtc::PeerConnection> peer =
      must(rt::block_on(webrtc::PeerConnection::create(config), 30s), "create");
  auto candidates = std::make_shared<Candidates>();
  peer->on_ice_candidate([candidates](std::optional<webrtc::LocalCandidate> candidate) {
    return keep_candidate(candidates, std::move(candidate));
  });
  const std::shared_ptr<webrtc::DataChannel> channel =
      must(rt::block_on(peer->create_data_channel("vemo-read"), 30s), "channel");
  const std::string offer = must(rt::block_on(peer->create_offer(), 30s), "offer");
  must(rt::block_on(peer->set_local_description(webrtc::SdpType::kOffer, offer), 30s), "local");
  rt::block_on(rt::with_timeout(peer->gathering_complete(), 15s), 20s);
  const std::optional<std::string> described =
      rt::block_on(peer->local_description(), 30s).value_or(std::nullopt);
  {
    std::lock_guard lock(candidates->mutex);
    say({{"offer", {{"sdp", described.value_or("")}, {"candidates", candidates->list}}}});
  }

  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  const auto answer = nlohmann::json::parse(line)["answer"];
  must(rt::block_on(peer->set_remote_description(webrtc::SdpType::kAnswer, answer["sdp"]), 30s),
       "remote");
  for (const webrtc::RemoteCandidate& remote :
       vemo::direct::candidate_inits_from_offer(answer["candidates"]))
    must(rt::block_on(peer->add_remote_candidate(remote), 30s), "candidate");
  const bool open = rt::block_on(channel->wait_open(), 30s).value_or(false);
  channel->set_handlers(pass_on, nothing);
  say({{"open", open}});

  while (std::getline(std::cin, line)) {
    const auto order = nlohmann::json::parse(line);
    if (order.contains("send"))
      must(rt::block_on(channel->send_text(order["send"].get<std::string>()), 30s), "send");
  }
  rt::block_on(peer->close(), 30s);
  return 0;
}
