#pragma once
// A WebRTC peer connection carrying data channels only, over GStreamer's webrtcbin and libnice.
//
// Every operation is awaitable from the async run time; the webrtcbin work itself runs on one
// thread of this layer, never on a worker. Callbacks (new data channel, local candidate) run as
// tasks on the run time, one at a time in the order the stack reported them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/waiting_limit.hpp"
#include "direct/webrtc/data_channel.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct::webrtc {

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

enum class SdpType { kOffer, kAnswer };

// What one peer may have waiting to be handled, over all the channels of its connection, counting
// the message in hand. Past it, the peer's messages are dropped until everything waiting has been
// handled. A reading page may send a hello and a few hundred small requests at once, and each
// request must at least be answered.
inline constexpr WaitingLimit::Bounds kWaitingMessages{.items = 1024, .bytes = 1 << 20};

struct PeerConfig {
  // "stun:host:port" addresses; the stack queries the first one, whose name create() looks up
  // for at most 2 s. Empty, or a name not found: host candidates only.
  std::vector<std::string> stun_urls;
  // When given, the only addresses candidates are gathered on (tests: "127.0.0.1"). Otherwise
  // every interface, and 127.0.0.1 on a host whose only interface is loopback.
  std::vector<std::string> local_addresses;
  // Told, once a run of dropped messages has ended, how many it dropped; called on whichever
  // thread ends it, and must neither block nor throw.
  std::function<void(std::size_t dropped)> on_messages_dropped;
  // Told when a message above the 65,536 bytes a channel takes has closed that channel; called
  // on this layer's own thread, and must neither block nor throw.
  std::function<void()> on_message_too_large;
};

// A browser's candidate as its RTCIceCandidateInit gives it.
struct RemoteCandidate {
  std::string candidate;  // with or without the leading "candidate:"
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// A gathered local candidate.
struct LocalCandidate {
  std::string candidate;  // "candidate:" and the attribute text
  std::uint16_t sdp_mline_index = 0;
  std::optional<std::string> sdp_mid;  // the media id of that line in the local description
};

// The "a=candidate:" line the stack takes for a candidate text with or without its
// "candidate:" prefix; nothing when no candidate is left after the prefix.
std::optional<std::string> candidate_line(std::string_view candidate);

class PeerConnection {
 public:
  using DataChannelHandler = std::function<rt::Task<void>(std::shared_ptr<DataChannel>)>;
  // Called once per gathered candidate and once with nothing when gathering is complete.
  using CandidateHandler = std::function<rt::Task<void>(std::optional<LocalCandidate>)>;

  static rt::Task<Result<std::shared_ptr<PeerConnection>>> create(PeerConfig config);
  ~PeerConnection();  // closes the connection when close() was not awaited

  rt::Task<Result<void>> set_remote_description(SdpType type, std::string sdp);
  // Adds nothing and succeeds for an empty candidate. Without an m-line index, line 0.
  rt::Task<Result<void>> add_remote_candidate(RemoteCandidate candidate);
  rt::Task<Result<std::string>> create_offer();
  rt::Task<Result<std::string>> create_answer();
  // Applies the description and starts gathering local candidates.
  rt::Task<Result<void>> set_local_description(SdpType type, std::string sdp);
  // The pending local description, else the current one, with the candidates gathered so far.
  rt::Task<std::optional<std::string>> local_description();
  // Completes when gathering is complete (at once when it already is) or the connection closed.
  rt::Task<void> gathering_complete();

  // The address the connection reaches its peer at: the remote side of the candidate pair its
  // ICE checks selected, without the port. Nothing before a pair is selected, or once closed.
  rt::Task<std::optional<std::string>> remote_address();

  // The connection state as last reported; read without waiting. A connection whose transport
  // broke under it (the other side aborted it, as a browser's close() does) is failed at once;
  // one that fails, or breaks, has its channels closed at that moment.
  PeerState state() const;

  // Replace the handler of that kind. Both are dropped when the connection closes.
  void on_data_channel(DataChannelHandler handler);
  void on_ice_candidate(CandidateHandler handler);

  // For the offering side: a channel negotiated in-band, before the offer is made.
  rt::Task<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label);

  // Ends the connection and every channel on it; harmless when already closed.
  rt::Task<void> close();

  struct Core;

 private:
  explicit PeerConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace vemo::direct::webrtc
