#include "direct/webrtc/data_channel.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "direct/webrtc/gst_glue.hpp"
#include "direct/webrtc/webrtc_thread.hpp"

namespace vemo::direct::webrtc {

// A message with its room among what the peer has waiting, or nothing for the close.
struct WaitingMessage {
  std::string payload;
  WaitingLimit::Claim room;
};
using ChannelEvent = std::optional<WaitingMessage>;

struct DataChannel::Core {
  GstWebRTCDataChannel* channel = nullptr;  // our reference; released on the webrtc thread
  std::string label;                        // set before the handle is handed out
  std::atomic<bool> open{false};
  std::shared_ptr<WaitingLimit> waiting;  // the connection's, shared by all its channels

  std::mutex mutex;  // guards what follows
  bool closed = false;
  std::optional<rt::Sender<ChannelEvent>> events;
  std::optional<rt::Receiver<ChannelEvent>> receiver;  // until delivery starts
  std::vector<rt::Sender<bool>> open_waiters;

  ~Core() {
    post_to_webrtc_thread([channel = channel] { g_object_unref(channel); });
  }

  void mark_open() {
    std::lock_guard lock(mutex);
    if (closed) return;
    open = true;
    for (const rt::Sender<bool>& waiter : open_waiters)
      waiter.send(true);
    open_waiters.clear();
  }

  void mark_closed() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    open = false;
    open_waiters.clear();  // their receivers read the drop as "closed first"
    if (events) events->send(std::nullopt);
    events.reset();
  }

  // Room is claimed before the bytes are copied, so a flood is dropped without being held.
  void deliver(std::string_view payload) {
    std::optional<WaitingLimit::Claim> room = waiting->claim(payload.size());
    if (!room) return;
    std::lock_guard lock(mutex);
    if (events) events->send(WaitingMessage{std::string(payload), std::move(*room)});
  }
};

namespace {

using Core = DataChannel::Core;

void on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = target_of<Core>(data)) core->mark_open();
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = target_of<Core>(data)) core->mark_closed();
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (auto core = target_of<Core>(data)) core->deliver(text ? std::string_view(text) : "");
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto core = target_of<Core>(data);
  if (!core) return;
  gsize size = 0;
  const auto* payload = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  core->deliver(payload ? std::string_view(payload, size) : "");
}

}  // namespace

std::shared_ptr<Core> adopt_data_channel(GstWebRTCDataChannel* channel,
                                         std::shared_ptr<WaitingLimit> waiting) {
  auto core = std::make_shared<Core>();
  core->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  core->waiting = std::move(waiting);
  auto [events, receiver] = rt::make_channel<ChannelEvent>();
  core->events.emplace(std::move(events));
  core->receiver.emplace(std::move(receiver));
  connect_weak(channel, "on-open", G_CALLBACK(on_open), core);
  connect_weak(channel, "on-close", G_CALLBACK(on_close), core);
  connect_weak(channel, "on-message-string", G_CALLBACK(on_message_string), core);
  connect_weak(channel, "on-message-data", G_CALLBACK(on_message_data), core);
  return core;
}

void read_data_channel_state(Core& core) {
  gchar* label = nullptr;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(core.channel, "label", &label, "ready-state", &state, nullptr);
  core.label = label ? label : "";
  g_free(label);
  // The signal may have fired before it was connected.
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) core.mark_open();
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) core.mark_closed();
}

void mark_data_channel_closed(Core& core) {
  core.mark_closed();
}

DataChannel::DataChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
  return core_->label;
}

bool DataChannel::is_open() const {
  return core_->open;
}

rt::Task<Result<void>> DataChannel::send_text(std::string text) {
  // A text message travels as a C string.
  if (text.find('\0') != std::string::npos) {
    return ready(Result<void>(fail("the text holds a NUL character")));
  }
  return on_webrtc_thread<Result<void>>(
      [core = core_, text = std::move(text)](rt::Sender<Result<void>> reply) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(core->channel, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
          reply.send(fail("the channel is not open"));
          return;
        }
        GError* error = nullptr;
        if (gst_webrtc_data_channel_send_string_full(core->channel, text.c_str(), &error)) {
          reply.send(Result<void>{});
          return;
        }
        reply.send(fail(error ? error->message : "the channel refused the message"));
        if (error) g_error_free(error);
      },
      Result<void>(fail("the channel is gone")));
}

rt::Task<void> DataChannel::close() {
  rt::Task<bool> closed = on_webrtc_thread<bool>(
      [core = core_](rt::Sender<bool> reply) {
        gst_webrtc_data_channel_close(core->channel);
        reply.send(true);
      },
      true);
  co_await std::move(closed);
}

void DataChannel::set_handlers(MessageHandler on_message, CloseHandler on_close) {
  std::optional<rt::Receiver<ChannelEvent>> receiver;
  {
    std::lock_guard lock(core_->mutex);
    receiver.swap(core_->receiver);
  }
  if (!receiver) return;
  // Holds no share of the channel, so releasing every handle ends delivery.
  rt::spawn([receiver = std::move(*receiver), on_message = std::move(on_message),
             on_close = std::move(on_close)]() mutable -> rt::Task<void> {
    while (std::optional<ChannelEvent> event = co_await receiver.receive()) {
      if (*event) {
        // Its room is given back once it has been handled, with the event.
        rt::Task<void> run = on_message(std::move((*event)->payload));
        co_await std::move(run);
      } else {
        co_await on_close();
        co_return;
      }
    }
  });
}

rt::Task<bool> DataChannel::wait_open() {
  // No structured binding: GCC 12 miscompiles them in coroutines.
  std::pair<rt::Sender<bool>, rt::Receiver<bool>> channel = rt::make_channel<bool>();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->open) co_return true;
    if (core_->closed) co_return false;
    core_->open_waiters.push_back(std::move(channel.first));
  }
  co_return (co_await channel.second.receive()).value_or(false);
}

}  // namespace vemo::direct::webrtc
