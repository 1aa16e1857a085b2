#include "direct/webrtc/data_channel.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "direct/webrtc/gst_glue.hpp"
#include "direct/webrtc/webrtc_thread.hpp"

namespace vemo::direct::webrtc {

// A message with its room among what the peer has waiting.
struct WaitingMessage {
  std::string payload;
  WaitingLimit::Claim room;
};

struct DataChannel::Core {
  GstWebRTCDataChannel* channel = nullptr;  // our reference; released on the webrtc thread
  std::string label;                        // set before the handle is handed out
  std::atomic<bool> open{false};
  std::shared_ptr<WaitingLimit> waiting;  // the connection's, shared by all its channels
  // Shared with the delivery, which holds no share of the core.
  std::shared_ptr<std::atomic<bool>> closed_flag = std::make_shared<std::atomic<bool>>(false);

  std::mutex mutex;  // guards what follows
  bool closed = false;
  std::optional<rt::Sender<WaitingMessage>> events;
  std::optional<rt::Receiver<WaitingMessage>> receiver;  // until delivery starts
  bool handlers_set = false;
  CloseHandler on_close;  // from set_handlers until the close
  std::optional<rt::JoinHandle<void>> delivery;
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

  // The close is handed on when it happens, not behind the messages: what is being handled is
  // abandoned and what waits is dropped, since nothing can be answered on a closed channel.
  // Whether this call closed it.
  bool mark_closed() {
    std::optional<rt::Receiver<WaitingMessage>> unread;
    std::optional<rt::JoinHandle<void>> stopping;
    CloseHandler closing;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      closed = true;
      closed_flag->store(true);
      open = false;
      open_waiters.clear();  // their receivers read the drop as "closed first"
      drain_waiters.clear();
      events.reset();
      unread.swap(receiver);
      stopping.swap(delivery);
      closing = std::move(on_close);
    }
    if (stopping) stopping->abort();
    if (closing) rt::spawn(std::move(closing));
    return true;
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
  auto [events, receiver] = rt::make_channel<WaitingMessage>();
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

std::optional<unsigned> data_channel_stream(Core& core) {
  gint id = -1;
  g_object_get(core.channel, "id", &id, nullptr);
  if (id < 0) return std::nullopt;
  return static_cast<unsigned>(id);
}

bool close_data_channel(Core& core) {
  gst_webrtc_data_channel_close(core.channel);
  return core.mark_closed();
}

rt::Task<void> DataChannel::close() {
  rt::Task<bool> closed = on_webrtc_thread<bool>(
      [core = core_](rt::Sender<bool> reply) {
        close_data_channel(*core);
        reply.send(true);
      },
      true);
  co_await std::move(closed);
}

namespace {

// Hands the messages on one at a time, each handler run awaited before the next starts. Holds no
// share of the channel, so releasing every handle ends it.
rt::Task<void> deliver_messages(rt::Receiver<WaitingMessage> receiver,
                                DataChannel::MessageHandler on_message,
                                std::shared_ptr<std::atomic<bool>> closed) {
  while (std::optional<WaitingMessage> message = co_await receiver.receive()) {
    if (closed->load()) co_return;
    // Its room is given back once it has been handled, with the message.
    rt::Task<void> run = on_message(std::move(message->payload));
    co_await std::move(run);
  }
}

}  // namespace

void DataChannel::set_handlers(MessageHandler on_message, CloseHandler on_close) {
  std::optional<rt::Receiver<WaitingMessage>> receiver;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->handlers_set) return;
    core_->handlers_set = true;
    if (!core_->closed) {
      receiver.swap(core_->receiver);
      core_->on_close = std::move(on_close);
    }
  }
  if (!receiver) {
    // Closed before delivery could start: nothing of it is handed on but the close.
    rt::spawn(std::move(on_close));
    return;
  }
  rt::JoinHandle<void> delivery =
      rt::spawn(deliver_messages(std::move(*receiver), std::move(on_message), core_->closed_flag));
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->closed) {
      core_->delivery = delivery;
      return;
    }
  }
  delivery.abort();  // closed while it was being started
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
