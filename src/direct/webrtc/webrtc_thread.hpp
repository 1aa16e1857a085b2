#pragma once
// The one thread on which this layer touches webrtcbin. Internal to the WebRTC layer.
//
// Work is always queued, never run inline, even when posted from that thread itself: a webrtcbin
// signal can fire on it while a call into webrtcbin is still on its stack, and a property read
// at that point would deadlock.

#include <functional>
#include <utility>

#include "runtime/runtime.hpp"

namespace vemo::direct::webrtc {

// Queues fn to run on the thread; the first call starts GStreamer and the thread.
void post_to_webrtc_thread(std::function<void()> fn);

template <class T>
rt::Task<T> receive_or(rt::Receiver<T> receiver, T if_dropped) {
  std::optional<T> value = co_await receiver.receive();
  if (!value) co_return if_dropped;
  co_return std::move(*value);
}

// Queues fn(reply) to run on the thread at once and gives the value sent through reply, or
// `if_dropped` when every copy of reply went away without sending (the connection went away
// meanwhile). Not itself a coroutine: GCC 12 mishandles lambdas in a coroutine that capture its
// parameters, so callers build their lambdas outside coroutines too.
template <class T, class F>
rt::Task<T> on_webrtc_thread(F fn, T if_dropped) {
  std::pair<rt::Sender<T>, rt::Receiver<T>> channel = rt::make_channel<T>();
  post_to_webrtc_thread(
      [fn = std::move(fn), reply = std::move(channel.first)]() mutable { fn(std::move(reply)); });
  return receive_or(std::move(channel.second), std::move(if_dropped));
}

template <class T>
rt::Task<T> ready(T value) {
  co_return value;
}

}  // namespace vemo::direct::webrtc
