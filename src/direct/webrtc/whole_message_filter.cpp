#include "direct/webrtc/whole_message_filter.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <cstring>
#include <string_view>

namespace vemo::direct::webrtc {
namespace {

// The payload protocol ids of a data channel's messages (the partial ones are an old form, which
// webrtcbin still hands on as messages of their own).
constexpr guint32 kTextPpid = 51;
constexpr guint32 kBinaryPpid = 53;
constexpr guint32 kPartialTextPpid = 54;
constexpr guint32 kPartialBinaryPpid = 55;

// The most the channel takes: webrtcbin's answer states no size, which means this one. The
// decoder pushes a message of up to this size whole; a larger one in pieces of which all but the
// last are larger than this (it starts a piece once this much has come), none marked as the last.
constexpr gsize kLargestMessage = 65536;

// One SCTP stream (one channel), as its pad's probe sees it. Its pieces come one after the other
// on the decoder's streaming thread, so no lock.
struct Stream {
  bool in_large_message = false;  // the pieces dropped so far were not all of it
};

bool holds_nul(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  const bool found = std::memchr(map.data, '\0', map.size) != nullptr;
  gst_buffer_unmap(buffer, &map);
  return found;
}

GstPadProbeReturn judge_message(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& stream = *static_cast<Stream*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta) return GST_PAD_PROBE_OK;
  const bool text = meta->ppid == kTextPpid || meta->ppid == kPartialTextPpid;
  const bool binary = meta->ppid == kBinaryPpid || meta->ppid == kPartialBinaryPpid;
  if (!text && !binary) return GST_PAD_PROBE_OK;
  // A piece of a message too large is dropped, and so are the pieces after it up to the first
  // one no larger than a whole message, its last. (A last piece that happens to be larger takes
  // the next message with it; only a peer that sent too much loses by that.)
  if (gst_buffer_get_size(buffer) > kLargestMessage) {
    stream.in_large_message = true;
    return GST_PAD_PROBE_DROP;
  }
  if (stream.in_large_message) {
    stream.in_large_message = false;
    return GST_PAD_PROBE_DROP;
  }
  return text && holds_nul(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The decoder adds one source pad per SCTP stream as its first message arrives, and pushes that
// message only after the pad has been announced.
void on_decoder_pad(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_IS_SRC(pad)) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, judge_message, new Stream,
                      [](gpointer data) { delete static_cast<Stream*>(data); });
  }
}

void on_element_added(GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") {
    g_signal_connect(element, "pad-added", G_CALLBACK(on_decoder_pad), nullptr);
  }
}

}  // namespace

void drop_messages_not_whole(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace vemo::direct::webrtc
