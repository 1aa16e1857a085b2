#pragma once
// A channel in place of the browser's that keeps every text sent on it, in order, and its close.

#include <mutex>
#include <string>
#include <vector>

#include "direct/text_channel.hpp"

namespace vemo::direct::test {

class RecordingChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    co_return Result<void>{};
  }
  rt::Task<void> close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    co_return;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

}  // namespace vemo::direct::test
