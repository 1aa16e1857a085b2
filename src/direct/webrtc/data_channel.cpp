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
  std::uint64_t drained = 0;  // how often the send queue fell below the low mark
  std::vector<rt::Sender<bool>> drain_waiters;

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
    drain_waiters.clear();
    if (events) events->send(std::nullopt);
    events.reset();
  }

  void mark_drained() {
    std::lock_guard lock(mutex);
    ++drained;
    for (const rt::Sender<bool>& waiter : drain_waiters)
      waiter.send(true);
    drain_waiters.clear();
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

using namespace std::chrono_literals;
using Core = DataChannel::Core;

// The stack queues whatever it is handed, so a send waits while more than the high mark is
// queued, until the queue falls below the low mark: a reader slower than this computer holds
// up its reply instead of growing this process. A queue that does not drain within the limit
// fails the send. A waiting send also looks again every little while, so it never rests on
// the stack's signal alone.
constexpr guint64 kSendQueueHigh = 4u << 20;
constexpr guint64 kSendQueueLow = 1u << 20;
constexpr auto kDrainLimit = 30s;
constexpr auto kDrainLookAgain = 250ms;

void on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = target_of<Core>(data)) core->mark_open();
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = target_of<Core>(data)) core->mark_closed();
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto core = target_of<Core>(data)) core->mark_drained();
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

struct SendAttempt {
  Result<void> result;
  bool queue_full = false;  // nothing was sent
};

// Hands the text to the stack unless the channel is not open or its queue is above the high
// mark. Not a coroutine: see on_webrtc_thread.
rt::Task<SendAttempt> try_send(std::shared_ptr<Core> core,
                               std::shared_ptr<const std::string> text) {
  return on_webrtc_thread<SendAttempt>(
      [core = std::move(core), text = std::move(text)](rt::Sender<SendAttempt> reply) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        guint64 queued = 0;
        g_object_get(core->channel, "ready-state", &state, "buffered-amount", &queued, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
          reply.send({fail("the channel is not open")});
          return;
        }
        if (queued > kSendQueueHigh) {
          reply.send({{}, true});
          return;
        }
        GError* error = nullptr;
        if (gst_webrtc_data_channel_send_string_full(core->channel, text->c_str(), &error)) {
          reply.send({Result<void>{}});
          return;
        }
        reply.send({fail(error ? error->message : "the channel refused the message")});
        if (error) g_error_free(error);
      },
      SendAttempt{fail("the channel is gone")});
}

// Returns once the queue has drained below the low mark since `drained` was read, the channel
// closed, or a little while passed.
rt::Task<void> wait_drained(std::shared_ptr<Core> core, std::uint64_t drained) {
  // No structured binding: GCC 12 miscompiles them in coroutines.
  std::pair<rt::Sender<bool>, rt::Receiver<bool>> channel = rt::make_channel<bool>();
  {
    std::lock_guard lock(core->mutex);
    if (core->closed || core->drained != drained) co_return;
    core->drain_waiters.push_back(std::move(channel.first));
  }
  rt::Task<std::optional<bool>> receiving = channel.second.receive();
  co_await rt::with_timeout(std::move(receiving), kDrainLookAgain);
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
  connect_weak(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), core);
  return core;
}

void read_data_channel_state(Core& core) {
  gchar* label = nullptr;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(core.channel, "label", &label, "ready-state", &state, nullptr);
  core.label = label ? label : "";
  g_free(label);
  g_object_set(core.channel, "buffered-amount-low-threshold", kSendQueueLow, nullptr);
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
  if (text.find('\0') != std::string::npos) co_return fail("the text holds a NUL character");
  const std::shared_ptr<Core> core = core_;
  const auto shared = std::make_shared<const std::string>(std::move(text));
  const auto deadline = rt::Clock::now() + kDrainLimit;
  for (;;) {
    std::uint64_t drained = 0;
    {
      std::lock_guard lock(core->mutex);
      drained = core->drained;
    }
    rt::Task<SendAttempt> attempt = try_send(core, shared);
    SendAttempt outcome = co_await std::move(attempt);
    if (!outcome.queue_full) co_return std::move(outcome.result);
    if (rt::Clock::now() >= deadline) co_return fail("the channel's send queue did not drain");
    rt::Task<void> waiting = wait_drained(core, drained);
    co_await std::move(waiting);
  }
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
