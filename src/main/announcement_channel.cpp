/*
 * A one-way queue shared by a sender and a receiver through one AnnouncementChannel, whose fields
 * are guarded by its mutex. The sender appends and wakes the receiver; receive_until waits for a
 * message, the sender's end or the deadline. Each end's destructor marks its side gone, so the
 * other side stops waiting or stops queueing.
 */
#include "main/announcement_channel.hpp"

namespace vemo::shell {

class AnnouncementChannel {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ServerMessage> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

AnnouncementSender::AnnouncementSender(std::shared_ptr<AnnouncementChannel> channel)
    : channel_(std::move(channel)) {}

AnnouncementSender::~AnnouncementSender() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // Lets a waiting receiver return at once instead of sleeping until its deadline.
    channel_->sender_gone = true;
  }
  channel_->changed.notify_all();
}

void AnnouncementSender::send(ServerMessage message) const {
  {
    std::lock_guard lock(channel_->mutex);
    // Nobody will read it, so the message is dropped.
    if (channel_->receiver_gone) return;
    channel_->queue.push_back(std::move(message));
  }
  channel_->changed.notify_all();
}

AnnouncementReceiver::AnnouncementReceiver(std::shared_ptr<AnnouncementChannel> channel)
    : channel_(std::move(channel)) {}

AnnouncementReceiver::~AnnouncementReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  // Frees any messages that can no longer be received.
  channel_->queue.clear();
}

std::optional<ServerMessage> AnnouncementReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_until(lock, deadline,
                               [&] { return !channel_->queue.empty() || channel_->sender_gone; });
  // Messages queued before the sender left are still delivered; only an empty queue answers
  // nothing.
  if (channel_->queue.empty()) return std::nullopt;
  ServerMessage message = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return message;
}

AnnouncementEnds make_announcement_channel() {
  auto channel = std::make_shared<AnnouncementChannel>();
  return {AnnouncementSender(channel), AnnouncementReceiver(channel)};
}

}  // namespace vemo::shell
