#include "direct/webrtc/nul_text_filter.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <cstring>
#include <string_view>

namespace vemo::direct::webrtc {
namespace {

// The payload protocol ids of a data channel's text messages (the second one is the old partial
// form, which webrtcbin still hands on as a text of its own).
constexpr guint32 kTextPpid = 51;
constexpr guint32 kPartialTextPpid = 54;

GstPadProbeReturn drop_if_text_with_nul(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta || (meta->ppid != kTextPpid && meta->ppid != kPartialTextPpid)) {
    return GST_PAD_PROBE_OK;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const bool holds_nul = std::memchr(map.data, '\0', map.size) != nullptr;
  gst_buffer_unmap(buffer, &map);
  return holds_nul ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The decoder adds one source pad per SCTP stream as its first message arrives, and pushes that
// message only after the pad has been announced.
void on_decoder_pad(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_IS_SRC(pad)) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, drop_if_text_with_nul, nullptr, nullptr);
  }
}

void on_element_added(GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") {
    g_signal_connect(element, "pad-added", G_CALLBACK(on_decoder_pad), nullptr);
  }
}

}  // namespace

void drop_text_messages_with_nul(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace vemo::direct::webrtc
