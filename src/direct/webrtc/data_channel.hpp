#pragma once
// One data channel of a peer connection.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct::webrtc {

class DataChannel {
 public:
  // Text and binary messages alike, as their payload bytes. A text message that holds a NUL is
  // dropped unseen: the stack would cut it there, and no JSON text holds one. A message above
  // 65,536 bytes, the most the channel takes, closes the channel, and nothing of it or after it
  // is handed on: the stack would hand it on in pieces that look like messages.
  using MessageHandler = std::function<rt::Task<void>(std::string payload)>;
  using CloseHandler = std::function<rt::Task<void>()>;

  ~DataChannel();  // releases this handle; the channel stays open

  const std::string& label() const;
  bool is_open() const;

  // Hands one text message to the stack once its send queue has room: while more than 4 MiB
  // wait there, until it falls below 1 MiB, for at most 30 s. Its error text when the channel
  // is not open, the write fails or the queue did not drain.
  rt::Task<Result<void>> send_text(std::string text);
  // Closes the channel; its close is reported at once.
  rt::Task<void> close();

  // Starts delivery: every message, each handler run awaited before the next starts, so messages
  // are handled one at a time and in order. Messages that arrived earlier are kept for it, within
  // the connection's bound on waiting messages (peer_connection.hpp). The close is handed on when
  // it happens, not in the messages' order: on_close starts at once, the message being handled
  // is abandoned (its handler aborted at its next wait) and those still waiting are dropped.
  // Call once.
  void set_handlers(MessageHandler on_message, CloseHandler on_close);

  // True once the channel is open, false when it closed first.
  rt::Task<bool> wait_open();

  struct Core;
  explicit DataChannel(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vemo::direct::webrtc
