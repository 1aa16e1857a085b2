/*
 * Wraps a webrtcbin element in a pipeline of its own as one peer connection, with all GStreamer
 * work done on the webrtc thread through with_webrtc or post_to_webrtc_thread. webrtcbin's signals
 * reach the shared Core only through weak pointers, so a signal that comes after the connection is
 * gone does nothing. New local candidates and new channels are queued as events and handed to the
 * registered handlers one at a time by a task spawned in create. The Core tracks each adopted
 * channel weakly, so that teardown, a failed connection, a bus error or an over-long message can
 * close channels webrtcbin never reports closed. After teardown, every call made through
 * with_webrtc fails with "the connection is closed".
 */
#include "direct/webrtc/peer_connection.hpp"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include <mutex>
#include <variant>

#include "direct/webrtc/gst_glue.hpp"
#include "direct/webrtc/stun_server.hpp"
#include "direct/webrtc/webrtc_thread.hpp"
#include "direct/webrtc/whole_message_filter.hpp"

namespace vemo::direct::webrtc {

// Turns a browser candidate into an SDP attribute line. "candidate:abc" and "abc" both become
// "a=candidate:abc". An empty candidate, or one that is only the prefix, gives nothing and is
// treated as the end of candidates.
std::optional<std::string> candidate_line(std::string_view candidate) {
  if (candidate.starts_with("candidate:")) candidate.remove_prefix(10);
  if (candidate.empty()) return std::nullopt;
  return "a=candidate:" + std::string(candidate);
}

namespace {

// The ICE streams looked at for a selected pair: webrtcbin bundles a data channel's into one.
constexpr guint kIceStreams = 4;

using PeerEvent = std::variant<std::shared_ptr<DataChannel>, std::optional<LocalCandidate>>;

// Shared with the delivery task, which holds no share of the Core, so handlers can be replaced or
// cleared while it runs.
struct Handlers {
  std::mutex mutex;
  PeerConnection::DataChannelHandler on_data_channel;
  PeerConnection::CandidateHandler on_ice_candidate;
};

PeerState peer_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::kClosed;
  }
  // Any value outside the six known states is treated as failed.
  return PeerState::kFailed;
}

GstWebRTCSDPType sdp_type(SdpType type) {
  return type == SdpType::kOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

// Copies the SDP text and frees GLib's string; a null text gives an empty string.
std::string sdp_text(const GstSDPMessage* sdp) {
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The error a promise was answered with; nothing when it succeeded.
std::optional<std::string> promise_error(GstPromise* promise) {
  // A promise that ends in any way other than a reply counts as dropped.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "the operation was dropped";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error ? error->message : "the operation failed";
  if (error) g_error_free(error);
  return text;
}

// Asks the object's class, so a property missing from this webrtcbin or libnice build is skipped
// instead of read.
bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace

struct PeerConnection::Core {
  // Touched only on the webrtc thread.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  // Atomic, since state() reads it off the webrtc thread.
  std::atomic<PeerState> state{PeerState::kNew};
  bool broken = false;  // the transport broke under the connection; webrtc thread only
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::shared_ptr<WaitingLimit> waiting_messages;  // set before the core is shared
  std::function<void()> on_message_too_large;      // set before the core is shared

  std::mutex mutex;  // guards what follows
  // Holds the only sender of peer events; resetting it in teardown stops further events from being
  // queued.
  std::optional<rt::Sender<PeerEvent>> events;
  // Filled only from local descriptions, so local candidates can carry their media line's mid.
  std::vector<std::optional<std::string>> mids;  // of the local description, by m-line index
  bool gathering_complete = false;
  bool closed = false;
  std::vector<rt::Sender<bool>> gathering_waiters;
  // Weak pointers, so a channel nobody holds any more is not kept alive by the connection.
  std::vector<std::weak_ptr<DataChannel::Core>> channels;  // to close with the connection

  void emit(PeerEvent event) {
    std::lock_guard lock(mutex);
    if (events) events->send(std::move(event));
  }

  // Runs at most once. Waiters are woken under the lock, and then an empty candidate is queued as
  // the end-of-candidates report.
  void mark_gathering_complete() {
    {
      std::lock_guard lock(mutex);
      if (gathering_complete) return;
      gathering_complete = true;
      for (const rt::Sender<bool>& waiter : gathering_waiters)
        waiter.send(true);
      gathering_waiters.clear();
    }
    emit(std::optional<LocalCandidate>());
  }

  void configure_ice(const PeerConfig& config);
  // webrtcbin's libnice agent, with a reference the caller drops; on the webrtc thread.
  NiceAgent* ice_agent() const;
  void break_down();
  void close_channel_of_stream(unsigned stream_id);
  void teardown();
  void keep_channel(const std::shared_ptr<DataChannel::Core>& channel);
  std::vector<std::shared_ptr<DataChannel::Core>> live_channels();
};

namespace {

using Core = PeerConnection::Core;

// Normalizes webrtcbin's text so that "a=candidate:abc", "candidate:abc" and "abc" all reach the
// handler as "candidate:abc".
void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
  auto core = target_of<Core>(data);
  if (!core || !text) return;
  std::string_view attribute = text;
  if (attribute.starts_with("a=")) attribute.remove_prefix(2);
  if (attribute.starts_with("candidate:")) attribute.remove_prefix(10);
  LocalCandidate candidate{"candidate:" + std::string(attribute), static_cast<std::uint16_t>(mline),
                           std::nullopt};
  {
    std::lock_guard lock(core->mutex);
    // A media line with no recorded local mid, or past those recorded, leaves sdp_mid empty.
    if (mline < core->mids.size()) candidate.sdp_mid = core->mids[mline];
  }
  core->emit(std::optional<LocalCandidate>(std::move(candidate)));
}

// Adoption happens inside the signal so no message between now and delivery is lost; the channel
// is kept at once so teardown can close it.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto core = target_of<Core>(data);
  if (!core || !channel) return;
  // Connect the channel's signals now so no message is missed; read its label outside this
  // signal, on the webrtc thread.
  std::shared_ptr<DataChannel::Core> adopted = adopt_data_channel(channel, core->waiting_messages);
  core->keep_channel(adopted);
  // The new channel is queued only after its label and state have been read, and only if the
  // connection still exists.
  post_to_webrtc_thread([weak = std::weak_ptr<Core>(core), adopted] {
    read_data_channel_state(*adopted);
    if (auto core = weak.lock()) core->emit(std::make_shared<DataChannel>(adopted));
  });
}

void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  auto core = target_of<Core>(data);
  if (!core) return;
  // The state is read again on the webrtc thread, where broken and webrtc are touched. A notify
  // after teardown finds webrtc null and does nothing.
  post_to_webrtc_thread([weak = std::weak_ptr<Core>(core)] {
    auto core = weak.lock();
    if (!core || !core->webrtc) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(core->webrtc, "connection-state", &state, nullptr);
    // webrtcbin still calls a broken connection connected until its ICE checks fail.
    if (core->broken) return;
    core->state = peer_state(state);
    // A connection whose checks failed (a peer that vanished) carries nothing any more, and
    // webrtcbin says nothing of its channels.
    if (core->state == PeerState::kFailed) core->break_down();
  });
}

void on_gathering_state(GObject*, GParamSpec*, gpointer data) {
  auto core = target_of<Core>(data);
  if (!core) return;
  post_to_webrtc_thread([weak = std::weak_ptr<Core>(core)] {
    auto core = weak.lock();
    if (!core || !core->webrtc) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(core->webrtc, "ice-gathering-state", &state, nullptr);
    // Only the complete state matters; mark_gathering_complete ignores a repeat.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) core->mark_gathering_complete();
  });
}

// webrtcbin tells of a transport that broke under the connection only through the bus: the other
// side's SCTP ABORT (what a browser's close() sends) leaves the channels open and the connection
// connected, and posts nothing but sctpenc's error. Other messages are of no use and are dropped;
// a dropped message is ours to unref, or it keeps its element, and the pipeline, alive.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // Any error message breaks the connection down. The core is looked up again on the webrtc
  // thread, so a connection already gone is left alone.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    if (auto core = target_of<Core>(data)) {
      post_to_webrtc_thread([weak = std::weak_ptr<Core>(core)] {
        if (auto core = weak.lock()) core->break_down();
      });
    }
  }
  // Every message is dropped here, so this handler owns its reference and must release it.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// data is the std::function that promise_then allocated; the promise's destroy callback deletes
// it.
void promise_changed(GstPromise* promise, gpointer data) {
  (*static_cast<std::function<void(GstPromise*)>*>(data))(promise);
}

}  // namespace

// The callback runs on whatever thread replies, so callers only send results through a channel
// from it.
GstPromise* promise_then(std::function<void(GstPromise*)> done) {
  return gst_promise_new_with_change_func(
      promise_changed, new std::function<void(GstPromise*)>(std::move(done)),
      [](gpointer data) { delete static_cast<std::function<void(GstPromise*)>*>(data); });
}

namespace {

// Builds the element in order: message filter, bus handler, STUN server and ICE settings come
// before the signals are connected and the pipeline is started. On any failure, nothing is left
// half-built.
Result<void> build_core(const std::shared_ptr<Core>& core, const PeerConfig& config,
                        const std::optional<std::string>& stun_server) {
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->webrtc) {
    gst_object_unref(core->pipeline);
    core->pipeline = nullptr;
    return fail("webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  // Called with the SCTP stream whose message broke the whole-message rule; the close itself is
  // posted to the webrtc thread and reaches the core only if it still exists.
  judge_messages_whole(core->webrtc, [weak = std::weak_ptr<Core>(core)](unsigned stream_id) {
    post_to_webrtc_thread([weak, stream_id] {
      if (auto core = weak.lock()) core->close_channel_of_stream(stream_id);
    });
  });
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
  // The bus owns this weak pointer and deletes it through the destroy callback.
  gst_bus_set_sync_handler(bus, on_bus_message, new std::weak_ptr<Core>(core),
                           [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
  gst_object_unref(bus);

  if (stun_server) g_object_set(core->webrtc, "stun-server", stun_server->c_str(), nullptr);
  core->configure_ice(config);

  connect_weak(core->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), core);
  connect_weak(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), core);
  connect_weak(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), core);
  connect_weak(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), core);

  // teardown also clears the events, waiters and handlers of this core, which is never handed out
  // after a failed start.
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->teardown();
    return fail("the peer connection could not start");
  }
  return {};
}

}  // namespace

NiceAgent* Core::ice_agent() const {
  GObject* ice = nullptr;
  // The agent is reached through two properties that older builds may lack; either missing gives
  // null, and callers then skip ICE setup.
  if (webrtc && has_property(webrtc, "ice-agent")) g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  NiceAgent* agent = nullptr;
  if (has_property(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
  // The agent reference from g_object_get outlives the ICE object's, and the caller drops it.
  g_object_unref(ice);
  return agent;
}

void Core::configure_ice(const PeerConfig& config) {
  NiceAgent* agent = ice_agent();
  if (!agent) return;
  // No port mappings on the user's router; keep-alive checks so a vanished peer ends as failed.
  if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  if (has_property(agent, "keepalive-conncheck")) {
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  }
  std::vector<std::string> addresses = config.local_addresses;
  // Loopback is added only when no address is configured and libnice finds no other local
  // interface.
  if (addresses.empty()) {
    // libnice leaves out loopback, so a host with nothing else would gather no candidate at all.
    GList* others = nice_interfaces_get_local_ips(FALSE);
    if (!others) addresses.push_back("127.0.0.1");
    g_list_free_full(others, g_free);
  }
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    // Address texts that do not parse are skipped.
    if (nice_address_set_from_string(&address, text.c_str())) {
      nice_agent_add_local_address(agent, &address);
    }
  }
  // Drops the reference ice_agent handed over.
  g_object_unref(agent);
}

void Core::break_down() {
  // Runs once, and not after teardown, which nulls pipeline.
  if (broken || !pipeline) return;
  broken = true;
  state = PeerState::kFailed;
  // Nothing more travels on the channels, and webrtcbin will not say so.
  for (const auto& channel : live_channels())
    mark_data_channel_closed(*channel);
}

// Closes every channel on the given SCTP stream; a channel without a stream yet never matches.
void Core::close_channel_of_stream(unsigned stream_id) {
  if (!webrtc) return;
  for (const auto& channel : live_channels()) {
    if (data_channel_stream(*channel) != stream_id) continue;
    // Told once per channel: what was still coming of the message may follow its close.
    if (close_data_channel(*channel) && on_message_too_large) on_message_too_large();
  }
}

// Runs once, whether from close() or the destructor. Events and waiters are dropped first, so
// nothing more is queued while the pipeline stops. webrtc is nulled, so later jobs fail as closed.
void Core::teardown() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    events.reset();
    gathering_waiters.clear();
  }
  state = PeerState::kClosed;
  if (pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  pipeline = nullptr;
  webrtc = nullptr;
  // webrtcbin reports no close for the channels of a connection it stops.
  std::vector<std::weak_ptr<DataChannel::Core>> ended;
  {
    std::lock_guard lock(mutex);
    // The list is swapped out under the lock, then closed outside it, since a channel's close may
    // call back here.
    ended.swap(channels);
  }
  for (const auto& weak : ended) {
    if (auto channel = weak.lock()) mark_data_channel_closed(*channel);
  }
  // Whatever the handlers hold is let go with the connection.
  std::lock_guard lock(handlers->mutex);
  handlers->on_data_channel = nullptr;
  handlers->on_ice_candidate = nullptr;
}

// Taken under the lock and used outside it: a channel's close may call back into the connection.
std::vector<std::shared_ptr<DataChannel::Core>> Core::live_channels() {
  // Channels that have expired are skipped.
  std::vector<std::shared_ptr<DataChannel::Core>> live;
  std::lock_guard lock(mutex);
  for (const auto& weak : channels)
    if (auto channel = weak.lock()) live.push_back(std::move(channel));
  return live;
}

void Core::keep_channel(const std::shared_ptr<DataChannel::Core>& channel) {
  std::lock_guard lock(mutex);
  // Expired entries are pruned on each add, so the list stays as long as the live channels.
  std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
  channels.push_back(channel);
}

namespace {

// Runs fn on the webrtc thread only while the element exists. A closed core and the fallback
// result both report the connection as closed.
template <class T>
rt::Task<Result<T>> with_webrtc(std::shared_ptr<Core> core,
                                std::function<void(Core&, rt::Sender<Result<T>>)> fn) {
  return on_webrtc_thread<Result<T>>(
      [core, fn = std::move(fn)](rt::Sender<Result<T>> reply) {
        if (!core->webrtc) {
          reply.send(fail("the connection is closed"));
          return;
        }
        fn(*core, std::move(reply));
      },
      Result<T>(fail("the connection is closed")));
}

// Applies a description through webrtcbin's set-*-description signal.
rt::Task<Result<void>> set_description(std::shared_ptr<Core> core, const char* signal, SdpType type,
                                       std::string sdp, bool local) {
  return with_webrtc<void>(core, [signal, type, sdp = std::move(sdp), local](
                                     Core& core, rt::Sender<Result<void>> reply) {
    GstSDPMessage* message = nullptr;
    // Rejects empty text, text that does not parse, and a description with no media line.
    if (sdp.empty() || gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK ||
        !message || gst_sdp_message_medias_len(message) == 0) {
      if (message) gst_sdp_message_free(message);
      reply.send(fail("not a session description"));
      return;
    }
    if (local) {
      // mids are recorded by m-line index before the description is applied, so candidates
      // gathered from it find their mid.
      std::vector<std::optional<std::string>> mids;
      for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const gchar* mid =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
        mids.push_back(mid ? std::optional<std::string>(mid) : std::nullopt);
      }
      std::lock_guard lock(core.mutex);
      core.mids = std::move(mids);
    }
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(sdp_type(type), message);
    // The reply sender is copied into the promise's callback, which sends the outcome whenever
    // webrtcbin answers.
    GstPromise* promise = promise_then([reply](GstPromise* promise) {
      if (auto error = promise_error(promise)) {
        reply.send(fail(*error));
      } else {
        reply.send(Result<void>{});
      }
    });
    g_signal_emit_by_name(core.webrtc, signal, description, promise);
    // Only this side's references are dropped here; the result arrives through the promise's
    // callback.
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
  });
}

// Makes an offer or an answer through webrtcbin's create-* signal.
rt::Task<Result<std::string>> create_description(std::shared_ptr<Core> core, const char* signal,
                                                 const char* field) {
  return with_webrtc<std::string>(
      core, [signal, field](Core& core, rt::Sender<Result<std::string>> reply) {
        GstPromise* promise = promise_then([reply, field](GstPromise* promise) {
          if (auto error = promise_error(promise)) {
            reply.send(fail(*error));
            return;
          }
          const GstStructure* structure = gst_promise_get_reply(promise);
          GstWebRTCSessionDescription* description = nullptr;
          if (structure) {
            gst_structure_get(structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                              nullptr);
          }
          if (!description) {
            reply.send(fail("no description was made"));
            return;
          }
          // The SDP text is copied before the description is freed.
          reply.send(sdp_text(description->sdp));
          gst_webrtc_session_description_free(description);
        });
        // No options structure is passed to the create signal.
        g_signal_emit_by_name(core.webrtc, signal, nullptr, promise);
        gst_promise_unref(promise);
      });
}

}  // namespace

namespace {

// The first STUN address of the configuration, if any.
std::string first_stun_url(const PeerConfig& config) {
  // Only "stun:" URLs count; for example, a list of a "turn:" URL and then a "stun:" URL gives the
  // second. With none, the result is an empty string.
  for (const std::string& url : config.stun_urls)
    if (url.starts_with("stun:")) return url;
  return "";
}

rt::Task<Result<void>> build_on_webrtc_thread(std::shared_ptr<Core> core, PeerConfig config,
                                              std::optional<std::string> stun_server) {
  return on_webrtc_thread<Result<void>>(
      [core = std::move(core), config = std::move(config), stun_server = std::move(stun_server)](
          rt::Sender<Result<void>> reply) { reply.send(build_core(core, config, stun_server)); },
      Result<void>(fail("the WebRTC thread is gone")));
}

// The STUN address is looked up first, then the element is built; a PeerConnection is made only
// when building succeeds, so a failed build hands back no object.
rt::Task<Result<std::shared_ptr<PeerConnection>>> finish_create(
    rt::Task<std::optional<std::string>> finding_stun_server, std::shared_ptr<Core> core,
    PeerConfig config, std::function<std::shared_ptr<PeerConnection>()> make) {
  std::optional<std::string> stun_server = co_await std::move(finding_stun_server);
  rt::Task<Result<void>> built =
      build_on_webrtc_thread(std::move(core), std::move(config), std::move(stun_server));
  const Result<void> outcome = co_await std::move(built);
  if (!outcome) co_return fail(outcome.error());
  co_return make();
}

}  // namespace

rt::Task<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(PeerConfig config) {
  auto core = std::make_shared<Core>();
  // One waiting-message bound is shared by every channel of this connection.
  core->waiting_messages =
      WaitingLimit::make(kWaitingMessages, std::move(config.on_messages_dropped));
  core->on_message_too_large = std::move(config.on_message_too_large);
  std::pair<rt::Sender<PeerEvent>, rt::Receiver<PeerEvent>> events = rt::make_channel<PeerEvent>();
  // The core keeps the sender; the receiver goes to the delivery task below.
  core->events.emplace(std::move(events.first));

  // Delivers the stack's reports one at a time, in order; holds no share of the connection, so
  // it ends when the connection does.
  rt::spawn([receiver = std::move(events.second),
             handlers = core->handlers]() mutable -> rt::Task<void> {
    while (std::optional<PeerEvent> event = co_await receiver.receive()) {
      // The handler is copied out under the lock and run outside it, and each run is awaited, so
      // reports stay in order and a handler may replace handlers.
      if (auto* channel = std::get_if<std::shared_ptr<DataChannel>>(&*event)) {
        DataChannelHandler handler;
        {
          std::lock_guard lock(handlers->mutex);
          handler = handlers->on_data_channel;
        }
        if (handler) {
          rt::Task<void> run = handler(std::move(*channel));
          co_await std::move(run);
        }
      } else {
        CandidateHandler handler;
        {
          std::lock_guard lock(handlers->mutex);
          handler = handlers->on_ice_candidate;
        }
        if (handler) {
          rt::Task<void> run = handler(std::get<std::optional<LocalCandidate>>(std::move(*event)));
          co_await std::move(run);
        }
      }
    }
  });

  // The agent gets the STUN server as an address: see stun_server.hpp.
  rt::Task<std::optional<std::string>> finding = stun_server_address(first_stun_url(config));
  // The lambda's share of the core keeps it alive until the PeerConnection is made.
  return finish_create(std::move(finding), core, std::move(config), [core] {
    return std::shared_ptr<PeerConnection>(new PeerConnection(core));
  });
}

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  // The job holds its own share of the core, so teardown runs even though this handle is gone.
  post_to_webrtc_thread([core = core_] { core->teardown(); });
}

rt::Task<Result<void>> PeerConnection::set_remote_description(SdpType type, std::string sdp) {
  return set_description(core_, "set-remote-description", type, std::move(sdp), false);
}

rt::Task<Result<void>> PeerConnection::set_local_description(SdpType type, std::string sdp) {
  return set_description(core_, "set-local-description", type, std::move(sdp), true);
}

rt::Task<Result<std::string>> PeerConnection::create_offer() {
  return create_description(core_, "create-offer", "offer");
}

rt::Task<Result<std::string>> PeerConnection::create_answer() {
  return create_description(core_, "create-answer", "answer");
}

rt::Task<Result<void>> PeerConnection::add_remote_candidate(RemoteCandidate candidate) {
  const std::optional<std::string> line = candidate_line(candidate.candidate);
  // An empty candidate marks the end of candidates and succeeds without touching webrtcbin.
  if (!line) return ready(Result<void>{});
  // A candidate with no m-line index goes to the first media line.
  const guint index = candidate.sdp_mline_index.value_or(0);
  return with_webrtc<void>(
      core_, [line = *line, index](Core& core, rt::Sender<Result<void>> reply) {
        g_signal_emit_by_name(core.webrtc, "add-ice-candidate", index, line.c_str());
        reply.send(Result<void>{});
      });
}

rt::Task<std::optional<std::string>> PeerConnection::local_description() {
  rt::Task<Result<std::string>> read =
      with_webrtc<std::string>(core_, [](Core& core, rt::Sender<Result<std::string>> reply) {
        GstWebRTCSessionDescription* description = nullptr;
        // A pending description is preferred, since it is the newer one; the current one is used
        // only when none is pending.
        g_object_get(core.webrtc, "pending-local-description", &description, nullptr);
        if (!description) {
          g_object_get(core.webrtc, "current-local-description", &description, nullptr);
        }
        if (!description) {
          reply.send(fail("no local description"));
          return;
        }
        reply.send(sdp_text(description->sdp));
        gst_webrtc_session_description_free(description);
      });
  co_return value_if_ok(co_await std::move(read));
}

rt::Task<std::optional<std::string>> PeerConnection::remote_address() {
  rt::Task<Result<std::string>> asking =
      with_webrtc<std::string>(core_, [](Core& core, rt::Sender<Result<std::string>> reply) {
        // webrtcbin's stats carry no candidates for a connection without media, so the ICE
        // agent is asked; its streams are numbered from 1, and a data channel has one component.
        NiceAgent* agent = core.ice_agent();
        std::optional<std::string> address;
        // Stream ids from 1 to 4 are tried, component 1 each time; the first with a selected pair
        // gives the address.
        for (guint stream = 1; agent && stream <= kIceStreams && !address; ++stream) {
          NiceCandidate* local = nullptr;
          NiceCandidate* remote = nullptr;
          if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) || !remote) continue;
          gchar text[NICE_ADDRESS_STRING_LEN] = {};
          nice_address_to_string(&remote->addr, text);
          // An address that formats to an empty string is skipped.
          if (*text) address = text;
        }
        if (agent) g_object_unref(agent);
        if (address) {
          reply.send(*address);
        } else {
          reply.send(fail("no candidate pair is selected"));
        }
      });
  co_return value_if_ok(co_await std::move(asking));
}

rt::Task<void> PeerConnection::gathering_complete() {
  std::pair<rt::Sender<bool>, rt::Receiver<bool>> channel = rt::make_channel<bool>();
  {
    std::lock_guard lock(core_->mutex);
    // Returns at once when gathering has finished or the connection is closed; teardown clears the
    // waiters, so a waiter's receive ends then too.
    if (core_->gathering_complete || core_->closed) co_return;
    core_->gathering_waiters.push_back(std::move(channel.first));
  }
  co_await channel.second.receive();
}

PeerState PeerConnection::state() const {
  return core_->state;
}

void PeerConnection::on_data_channel(DataChannelHandler handler) {
  std::lock_guard lock(core_->handlers->mutex);
  // A handler set later sees only events delivered after it is set; earlier ones went to the old
  // handler or to none.
  core_->handlers->on_data_channel = std::move(handler);
}

void PeerConnection::on_ice_candidate(CandidateHandler handler) {
  std::lock_guard lock(core_->handlers->mutex);
  core_->handlers->on_ice_candidate = std::move(handler);
}

rt::Task<Result<std::shared_ptr<DataChannel>>> PeerConnection::create_data_channel(
    std::string label) {
  return with_webrtc<std::shared_ptr<DataChannel>>(
      core_, [label = std::move(label)](Core& core,
                                        rt::Sender<Result<std::shared_ptr<DataChannel>>> reply) {
        GstWebRTCDataChannel* channel = nullptr;
        // webrtcbin returns the new channel with a reference that this code owns.
        g_signal_emit_by_name(core.webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
        if (!channel) {
          reply.send(fail("the data channel could not be made"));
          return;
        }
        std::shared_ptr<DataChannel::Core> adopted =
            adopt_data_channel(channel, core.waiting_messages);
        // adopt_data_channel took its own reference, so this one is dropped.
        g_object_unref(channel);
        core.keep_channel(adopted);
        // This already runs on the webrtc thread, so state is read at once, unlike channels opened
        // by the peer.
        read_data_channel_state(*adopted);
        reply.send(std::make_shared<DataChannel>(std::move(adopted)));
      });
}

rt::Task<void> PeerConnection::close() {
  rt::Task<bool> closed = on_webrtc_thread<bool>(
      [core = core_](rt::Sender<bool> reply) {
        // Waits until teardown has run on the webrtc thread, so after close() returns, no event
        // reaches the handlers.
        core->teardown();
        reply.send(true);
      },
      true);
  co_await std::move(closed);
}

}  // namespace vemo::direct::webrtc
