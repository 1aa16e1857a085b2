#pragma once
// The connection's data channel as reply sending sees it, and the slot that holds it.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

class TextChannel {
 public:
  virtual ~TextChannel() = default;
  // Hands one text message to the WebRTC stack; its error text when the stack refuses (the
  // channel is not open, or the write fails).
  virtual rt::Task<Result<void>> send_text(std::string text) = 0;
  // Closes the channel; harmless when it is closed already. One that has nothing to close (a
  // stand-in) keeps this.
  virtual rt::Task<void> close() { co_return; }
};

// At most one channel per connection; empty before the browser's channel arrives and after it
// closes. The lock is held only to read or replace the channel, never across a send.
struct ChannelSlot {
  rt::AsyncMutex mutex;
  std::shared_ptr<TextChannel> channel;
};

}  // namespace vemo::direct
