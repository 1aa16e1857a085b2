#pragma once
// Messages reach this layer whole or not at all. Internal to the WebRTC layer.
//
// webrtcbin hands a text message on as a C string, so one holding a NUL would arrive cut short at
// it, and the part in front could be taken for a whole message. No JSON text holds a NUL, so such
// a message is dropped whole where it still has its length: as it leaves the SCTP decoder.
//
// The decoder pushes a message of up to 65,536 bytes, the most the channel takes, in one piece. A
// larger one, which only a peer that ignores the negotiated size sends, it pushes in pieces of
// about 64 KiB that nothing tells apart from messages; every piece would be handed on as a
// message of its own. So all of such a message is dropped too.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

namespace vemo::direct::webrtc {

// Call on a new webrtcbin, before any description is applied (its SCTP decoder is made then).
void drop_messages_not_whole(GstElement* webrtcbin);

}  // namespace vemo::direct::webrtc
