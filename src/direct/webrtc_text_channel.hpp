#pragma once
// A WebRTC data channel as the reply sending sees it, so the connection's channel slot can hold
// the browser's "vemo-read" channel.

#include <memory>

#include "direct/text_channel.hpp"
#include "direct/webrtc/data_channel.hpp"

namespace vemo::direct {

class WebRtcTextChannel final : public TextChannel {
 public:
  explicit WebRtcTextChannel(std::shared_ptr<webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}

  rt::Task<Result<void>> send_text(std::string text) override {
    return channel_->send_text(std::move(text));
  }
  rt::Task<void> close() override { return channel_->close(); }

  const std::shared_ptr<webrtc::DataChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

}  // namespace vemo::direct
