#pragma once
// Text messages that hold a NUL never reach this layer. Internal to the WebRTC layer.
//
// webrtcbin hands a text message on as a C string, so one holding a NUL would arrive cut short at
// it, and the part in front could be taken for a whole message. No JSON text holds a NUL, so such
// a message is dropped whole where it still has its length: as it leaves the SCTP decoder.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

namespace vemo::direct::webrtc {

// Call on a new webrtcbin, before any description is applied (its SCTP decoder is made then).
void drop_text_messages_with_nul(GstElement* webrtcbin);

}  // namespace vemo::direct::webrtc
