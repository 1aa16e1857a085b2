#include "direct/answer_offer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "direct/direct_log.hpp"
#include "direct/offer_answer.hpp"
#include "direct/percent_encode.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using webrtc::PeerConnection;
using webrtc::PeerState;
using webrtc::SdpType;

rt::Task<void> watch_gathering(std::shared_ptr<PeerConnection> peer, SharedFlag gathering_done) {
  rt::Task<void> complete = peer->gathering_complete();
  co_await std::move(complete);
  gathering_done->store(true);
}

// Applies the browser's offer and its candidates, and sets our answer. False when any step but a
// single candidate fails.
rt::Task<bool> apply_offer(PeerConnection& peer, const nlohmann::json& offer) {
  const auto sdp = offer.find("sdp");
  if (sdp == offer.end() || !sdp->is_string()) co_return false;
  rt::Task<Result<void>> applying =
      peer.set_remote_description(SdpType::kOffer, sdp->get<std::string>());
  if (!co_await std::move(applying)) co_return false;

  std::vector<webrtc::RemoteCandidate> inits;
  if (const auto candidates = offer.find("candidates"); candidates != offer.end())
    inits = candidate_inits_from_offer(*candidates);
  for (webrtc::RemoteCandidate& init : inits) {
    // A candidate the stack refuses is skipped; the others may still connect.
    rt::Task<Result<void>> adding = peer.add_remote_candidate(std::move(init));
    co_await std::move(adding);
  }

  rt::Task<Result<std::string>> creating = peer.create_answer();
  Result<std::string> answer = co_await std::move(creating);
  if (!answer) co_return false;
  rt::Task<Result<void>> setting = peer.set_local_description(SdpType::kAnswer, std::move(*answer));
  co_return (co_await std::move(setting)).has_value();
}

// Waits, in 50 ms steps, until gathering is complete, sharing ends, 15 s have passed, a
// server-reflexive candidate has been known for 350 ms or the first candidate for 3 s.
rt::Task<void> wait_for_candidates(const SharedFlag& gathering_done,
                                   const SharingFlag& sharing_active,
                                   CandidateList& local_candidates) {
  const auto start = rt::Clock::now();
  std::optional<rt::Clock::time_point> first_candidate;
  std::optional<rt::Clock::time_point> server_reflexive;
  for (;;) {
    if (gathering_done->load() || !sharing_active->load()) co_return;
    const auto now = rt::Clock::now();
    if (now - start >= 15s) co_return;
    {
      auto guard = co_await local_candidates.mutex.lock();
      const auto& list = local_candidates.candidates;
      if (!list.empty() && !first_candidate) first_candidate = now;
      if (!server_reflexive && std::ranges::any_of(list, is_server_reflexive))
        server_reflexive = now;
    }
    if (server_reflexive && now - *server_reflexive >= 350ms) co_return;
    if (first_candidate && now - *first_candidate >= 3s) co_return;
    co_await rt::sleep_for(50ms);
  }
}

// Posts the answer; true for a 2xx status. The answer's body is never read.
rt::Task<bool> post_answer(const Introduction& introduction, std::string body) {
  rt::HttpRequest request{
      .method = "POST",
      .url = subst("{}/v1/signal/{}", without_trailing_slashes(introduction.accounts),
                   percent_encode(introduction.device)),
      .headers = {{"Authorization", subst("Bearer {}", introduction.token)},
                  {"User-Agent", "VemoOne"},
                  {"Content-Type", "application/json"}},
      .body = std::move(body),
      .timeout = 10s,
      .status_only = true,
      .schemes = kAccountServerSchemes,
  };
  const auto response = co_await introduction.client.send(std::move(request));
  co_return response && response->status >= 200 && response->status <= 299;
}

// A disconnected connection may still recover; only failed and closed end it.
bool is_over(const PeerConnection& peer) {
  const PeerState state = peer.state();
  return state == PeerState::kClosed || state == PeerState::kFailed;
}

// Phase 1: the data channel opens within 25 s. Phase 2: the open connection is watched every
// 2 s until it should end.
rt::Task<void> watch_connection(const Introduction& introduction, const PeerConnection& peer,
                                const SharedFlag& channel_open, const SharingFlag& sharing_active) {
  const auto phase_start = rt::Clock::now();
  while (!channel_open->load()) {
    if (!sharing_active->load()) co_return;
    if (rt::Clock::now() - phase_start > 25s) co_return;
    // A browser that opens its channel and closes its connection between two looks.
    if (is_over(peer)) co_return;
    co_await rt::sleep_for(100ms);
  }
  for (;;) {
    if (!sharing_active->load() || !channel_open->load()) co_return;
    if (is_over(peer)) co_return;
    rt::Task<bool> asking = reader_is_readable(introduction);
    if (!co_await std::move(asking)) co_return;
    co_await rt::sleep_for(2s);
  }
}

}  // namespace

rt::Task<void> answer_offer(const Introduction& introduction, std::shared_ptr<PeerConnection> peer,
                            const nlohmann::json& offer, SharedFlag channel_open,
                            SharingFlag sharing_active,
                            std::shared_ptr<CandidateList> local_candidates) {
  rt::Task<bool> applying = apply_offer(*peer, offer);
  if (!co_await std::move(applying)) co_return;

  auto gathering_done = std::make_shared<std::atomic<bool>>(false);
  const rt::JoinHandle<void> watcher = rt::spawn(watch_gathering(peer, gathering_done));
  rt::Task<void> waiting = wait_for_candidates(gathering_done, sharing_active, *local_candidates);
  co_await std::move(waiting);
  watcher.abort();

  std::vector<nlohmann::json> candidates;
  {
    auto guard = co_await local_candidates->mutex.lock();
    candidates = local_candidates->candidates;
  }
  rt::Task<std::optional<std::string>> describing = peer->local_description();
  const std::optional<std::string> sdp = co_await std::move(describing);
  if (!sdp) co_return;
  std::string offer_id;
  if (const auto id = offer.find("id"); id != offer.end() && id->is_string())
    offer_id = id->get<std::string>();

  direct_log(subst("answer: {} candidate(s)", candidates.size()));
  rt::Task<bool> posting = post_answer(introduction, answer_message(candidates, offer_id, *sdp));
  if (!co_await std::move(posting)) co_return;

  rt::Task<void> watching = watch_connection(introduction, *peer, channel_open, sharing_active);
  co_await std::move(watching);
}

}  // namespace vemo::direct
