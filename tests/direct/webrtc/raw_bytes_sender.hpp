#pragma once
// A browser that sends what our own layer never would, played by the peers of this process.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace vemo::direct::test {

// Plays a browser that sends what a C string cannot hold, or more than the channel takes: while
// it lives, every text message that a peer of this process sends goes out with each byte 0x01
// turned into a NUL, and as a binary message when it begins with 0x02. One that begins with 0x03,
// a size and a colon goes out as the rest grown to that size by repeating its first byte, first.
// It rewrites the messages where they enter the SCTP encoder, past the stack's check of sizes.
class RawBytesSender {
 public:
  RawBytesSender() {
    gst_init(nullptr, nullptr);
    signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
    hook_ = g_signal_add_emission_hook(signal_, 0, on_pad_added, nullptr, nullptr);
  }
  ~RawBytesSender() { g_signal_remove_emission_hook(signal_, hook_); }

 private:
  static constexpr guint32 kTextPpid = 51;
  static constexpr guint32 kBinaryPpid = 53;

  static gboolean on_pad_added(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* pad = GST_PAD(g_value_get_object(&values[1]));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpenc" &&
        GST_PAD_IS_SINK(pad)) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, rewrite, nullptr, nullptr);
    }
    return TRUE;
  }

  static GstPadProbeReturn rewrite(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(buffer);
    if (!meta || meta->ppid != kTextPpid) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    std::string bytes(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    if (bytes.find_first_of("\x01\x02\x03") == std::string::npos) return GST_PAD_PROBE_OK;
    if (bytes.starts_with('\x03')) {
      const std::size_t colon = bytes.find(':');
      const std::size_t size = std::stoul(bytes.substr(1, colon - 1));
      bytes.erase(0, colon + 1);
      bytes.insert(0, size - bytes.size(), bytes.front());
    }
    std::replace(bytes.begin(), bytes.end(), '\x01', '\0');
    GstBuffer* rewritten = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_sctp_buffer_add_send_meta(rewritten, bytes.starts_with('\x02') ? kBinaryPpid : kTextPpid,
                                  meta->ordered, meta->pr, meta->pr_param);
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = rewritten;
    return GST_PAD_PROBE_OK;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
};

}  // namespace vemo::direct::test
