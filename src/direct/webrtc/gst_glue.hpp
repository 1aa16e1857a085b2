#pragma once
// What the peer connection and its data channels share of GLib and webrtcbin. Internal to the
// WebRTC layer.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/waiting_limit.hpp"
#include "direct/webrtc/data_channel.hpp"

namespace vemo::direct::webrtc {

// Connects a signal whose handler reaches `target` only while it still exists.
template <class T>
void connect_weak(gpointer object, const char* signal, GCallback handler,
                  const std::shared_ptr<T>& target) {
  g_signal_connect_data(
      object, signal, handler, new std::weak_ptr<T>(target),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> target_of(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// A promise whose change runs `done` (on whatever thread replies).
GstPromise* promise_then(std::function<void(GstPromise*)> done);

// Takes a reference to a webrtcbin data channel and follows its messages and state from now
// on, each message kept only while it has room in `waiting`; call on the webrtc thread, or inside
// webrtcbin's on-data-channel signal (it only connects signals); read_data_channel_state then
// reads its label and state on the webrtc thread.
std::shared_ptr<DataChannel::Core> adopt_data_channel(GstWebRTCDataChannel* channel,
                                                      std::shared_ptr<WaitingLimit> waiting);
void read_data_channel_state(DataChannel::Core& core);
// Reports the close of a channel whose connection ended.
void mark_data_channel_closed(DataChannel::Core& core);
// Closes the channel and reports its close at once; on the webrtc thread. Whether it was open.
bool close_data_channel(DataChannel::Core& core);
// The SCTP stream the channel takes, once it has one; on the webrtc thread.
std::optional<unsigned> data_channel_stream(DataChannel::Core& core);

}  // namespace vemo::direct::webrtc
