#pragma once
// One remote browser played by our own WebRTC peer on loopback: it offers through the account
// server stand-in to a real handle_offer task, opens "vemo-read" and keeps what comes back.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/handle_offer.hpp"
#include "direct/offer_answer.hpp"
#include "direct_test_support.hpp"
#include "support/ok.hpp"

namespace vemo::direct::test {

inline const webrtc::PeerConfig kLoopbackPeer{.stun_urls = {}, .local_addresses = {"127.0.0.1"}};

class RemoteBrowser {
 public:
  ~RemoteBrowser() {
    rt::block_on(
        [](std::shared_ptr<webrtc::PeerConnection> peer) -> rt::Task<void> {
          if (peer) co_await peer->close();
        }(peer_),
        60s);
    if (task_) run(task_->join());
  }

  // Offers, hands the offer to a handle_offer task of its own, takes the answer that the task
  // posts to `accounts` for `offer_id` (sent as from "mac"), and waits until the channel is open.
  void connect(AccountServer& accounts, const Introduction& introduction, SharingFlag sharing,
               OpenPeers peers, const std::string& offer_id) {
    using vemo::test::ok;
    peer_ = ok(run(webrtc::PeerConnection::create(kLoopbackPeer)));
    peer_->on_ice_candidate([inbox = inbox_](std::optional<webrtc::LocalCandidate> c) {
      return collect(inbox, std::move(c));
    });
    channel_ = ok(run(peer_->create_data_channel("vemo-read")));
    ok(run(peer_->set_local_description(webrtc::SdpType::kOffer, ok(run(peer_->create_offer())))));
    ASSERT_TRUE(run(rt::with_timeout(peer_->gathering_complete(), 15s)));
    nlohmann::json offer = {{"sdp", run(peer_->local_description()).value_or("")},
                            {"id", offer_id}};
    {
      std::lock_guard lock(inbox_->mutex);
      offer["candidates"] = inbox_->candidates;
    }
    task_ = rt::spawn(handle_offer(introduction, offer, sharing, peers, kLoopbackPeer));

    nlohmann::json answer;
    ASSERT_TRUE(eventually([&] {
      for (const auto& text : accounts.control("answers")) {
        const auto posted = nlohmann::json::parse(text.get<std::string>());
        if (posted["payload"]["id"] == offer_id) answer = posted;
      }
      return !answer.is_null();
    }));
    EXPECT_EQ(answer["from"], "mac");
    ok(run(peer_->set_remote_description(webrtc::SdpType::kAnswer, answer["payload"]["sdp"])));
    for (const auto& candidate : answer["payload"]["candidates"]) {
      webrtc::RemoteCandidate remote{
          candidate["candidate"], candidate["sdpMid"], candidate["sdpMLineIndex"], {}};
      ok(run(peer_->add_remote_candidate(std::move(remote))));
    }
    ASSERT_EQ(run(rt::with_timeout(channel_->wait_open(), 20s)), std::optional<bool>(true));
    channel_->set_handlers(
        [inbox = inbox_](std::string message) { return keep(inbox, std::move(message)); },
        []() -> rt::Task<void> { co_return; });
  }

  void send(const nlohmann::json& message) {
    vemo::test::ok(run(channel_->send_text(message.dump())));
  }

  std::vector<std::string> received() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->messages;
  }

  // The first message not taken yet, if one has come; it counts as taken from then on.
  std::optional<std::string> take() {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->messages.size() <= taken_) return std::nullopt;
    return inbox_->messages[taken_++];
  }

  // Waits until `count` messages have come; false when they did not in time.
  bool wait_for(std::size_t count, rt::Clock::duration limit = 60s) const {
    return eventually([&] { return received().size() >= count; }, limit);
  }

  // Whether the handle_offer task has ended: the connection is over on this computer's side.
  bool offer_task_finished() const { return task_ && task_->is_finished(); }

  // For closing the browser's channel from the test.
  webrtc::DataChannel& channel() const { return *channel_; }

  // Opens one more channel on the browser's connection.
  std::shared_ptr<webrtc::DataChannel> open_channel(const std::string& label) {
    return vemo::test::ok(run(peer_->create_data_channel(label)));
  }

 private:
  struct Inbox {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<nlohmann::json> candidates;
  };

  static rt::Task<void> collect(std::shared_ptr<Inbox> inbox,
                                std::optional<webrtc::LocalCandidate> candidate) {
    if (candidate) {
      std::lock_guard lock(inbox->mutex);
      inbox->candidates.push_back(ice_candidate_json(*candidate));
    }
    co_return;
  }

  static rt::Task<void> keep(std::shared_ptr<Inbox> inbox, std::string message) {
    std::lock_guard lock(inbox->mutex);
    inbox->messages.push_back(std::move(message));
    co_return;
  }

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<webrtc::PeerConnection> peer_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::optional<rt::JoinHandle<void>> task_;
  std::size_t taken_ = 0;
};

}  // namespace vemo::direct::test
