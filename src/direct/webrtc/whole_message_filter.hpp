#pragma once
// Messages reach this layer whole or not at all. Internal to the WebRTC layer.
//
// webrtcbin hands a text message on as a C string, so one holding a NUL would arrive cut short at
// it, and the part in front could be taken for a whole message. No JSON text holds a NUL, so such
// a message is dropped whole where it still has its length: as it leaves the SCTP decoder.
//
// The decoder pushes a message of up to 65,536 bytes, the most the channel takes, in one piece. A
// larger one, which only a peer that ignores the negotiated size sends, it pushes in pieces of
// which the first is itself larger, none marked as the last, and not always in order with the
// message after it. Nothing tells such pieces apart from messages, so the first piece above the
// size ends its channel's stream: it and everything after it on that stream are dropped, and the
// channel is to be closed.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <functional>

namespace vemo::direct::webrtc {

// Told, once per stream, which SCTP stream (the channel's id) carried a message above the size;
// called on the decoder's streaming thread, so it must neither block nor touch webrtcbin.
using OnMessageTooLarge = std::function<void(unsigned stream_id)>;

// Call on a new webrtcbin, before any description is applied (its SCTP decoder is made then).
void judge_messages_whole(GstElement* webrtcbin, OnMessageTooLarge on_too_large);

}  // namespace vemo::direct::webrtc
