#include "direct/webrtc/whole_message_filter.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vemo::direct::webrtc {
namespace {

// The payload protocol ids of a data channel's messages (the partial ones are an old form, which
// webrtcbin still hands on as messages of their own).
constexpr guint32 kTextPpid = 51;
constexpr guint32 kBinaryPpid = 53;
constexpr guint32 kPartialTextPpid = 54;
constexpr guint32 kPartialBinaryPpid = 55;

// The most the channel takes: webrtcbin's answer states no size, which means this one.
constexpr gsize kLargestMessage = 65536;

using SharedHandler = std::shared_ptr<const OnMessageTooLarge>;

// One SCTP stream (one channel), as its pad's probe sees it. Its pieces come one after the other
// on the pad's streaming thread, so no lock. A stream reset, which closing the channel starts,
// removes the pad: what still comes of the message then arrives on a new pad, and only the closed
// channel, which hands nothing on, is there to take it.
struct Stream {
  unsigned id = 0;
  SharedHandler on_too_large;
  bool ended = false;  // a message above the size came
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
  if (stream.ended) return GST_PAD_PROBE_DROP;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta) return GST_PAD_PROBE_OK;
  const bool text = meta->ppid == kTextPpid || meta->ppid == kPartialTextPpid;
  const bool binary = meta->ppid == kBinaryPpid || meta->ppid == kPartialBinaryPpid;
  if (!text && !binary) return GST_PAD_PROBE_OK;
  if (gst_buffer_get_size(buffer) > kLargestMessage) {
    stream.ended = true;
    (*stream.on_too_large)(stream.id);
    return GST_PAD_PROBE_DROP;
  }
  return text && holds_nul(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The stream of a decoder pad named "src_{id}".
std::optional<unsigned> stream_id(GstPad* pad) {
  const std::string_view name = GST_OBJECT_NAME(pad);
  constexpr std::string_view kPrefix = "src_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  unsigned id = 0;
  const char* end = name.data() + name.size();
  const auto [at, error] = std::from_chars(name.data() + kPrefix.size(), end, id);
  if (error != std::errc() || at != end) return std::nullopt;
  return id;
}

// The decoder adds one source pad per SCTP stream as its first message arrives, and pushes that
// message only after the pad has been announced.
void on_decoder_pad(GstElement*, GstPad* pad, gpointer data) {
  if (!GST_PAD_IS_SRC(pad)) return;
  const std::optional<unsigned> id = stream_id(pad);
  if (!id) return;
  auto* stream = new Stream{*id, *static_cast<SharedHandler*>(data)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, judge_message, stream,
                    [](gpointer data) { delete static_cast<Stream*>(data); });
}

void delete_handler(gpointer data, GClosure*) {
  delete static_cast<SharedHandler*>(data);
}

void on_element_added(GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") {
    g_signal_connect_data(element, "pad-added", G_CALLBACK(on_decoder_pad),
                          new SharedHandler(*static_cast<SharedHandler*>(data)), delete_handler,
                          GConnectFlags(0));
  }
}

}  // namespace

void judge_messages_whole(GstElement* webrtcbin, OnMessageTooLarge on_too_large) {
  g_signal_connect_data(
      webrtcbin, "element-added", G_CALLBACK(on_element_added),
      new SharedHandler(std::make_shared<const OnMessageTooLarge>(std::move(on_too_large))),
      delete_handler, GConnectFlags(0));
}

}  // namespace vemo::direct::webrtc
