#pragma once
// The one-way channel from the standard-output reader to the start that waits for the server's
// address. Sending never blocks; what is sent after the receiver has gone is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vemo::shell {

struct ServerMessage {
  enum class Kind { kAddress, kError };
  Kind kind;
  std::string text;
};

class AnnouncementChannel;

class AnnouncementSender {
 public:
  explicit AnnouncementSender(std::shared_ptr<AnnouncementChannel> channel);
  AnnouncementSender(AnnouncementSender&&) noexcept = default;
  AnnouncementSender& operator=(AnnouncementSender&&) noexcept = default;
  ~AnnouncementSender();  // the receiver then learns that nothing more will come

  void send(ServerMessage message) const;

 private:
  std::shared_ptr<AnnouncementChannel> channel_;
};

class AnnouncementReceiver {
 public:
  explicit AnnouncementReceiver(std::shared_ptr<AnnouncementChannel> channel);
  AnnouncementReceiver(AnnouncementReceiver&&) noexcept = default;
  AnnouncementReceiver& operator=(AnnouncementReceiver&&) noexcept = default;
  ~AnnouncementReceiver();

  // The first message not yet taken; nothing when the deadline passes first or the sender has
  // gone without sending one.
  std::optional<ServerMessage> receive_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<AnnouncementChannel> channel_;
};

struct AnnouncementEnds {
  AnnouncementSender sender;
  AnnouncementReceiver receiver;
};

AnnouncementEnds make_announcement_channel();

}  // namespace vemo::shell
