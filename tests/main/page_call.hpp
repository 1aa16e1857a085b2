#pragma once
// A page's call to the shell's command handler on the fake application, with an answer the test
// can wait for (task commands answer from another thread).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/command.hpp"
#include "framework/fake_backend.hpp"
#include "framework/internal/reply_sink.hpp"

namespace vemo::shell::test {

class AwaitedAnswer final : public fw::detail::ReplySink {
 public:
  void deliver(bool ok, nlohmann::json value) override {
    std::lock_guard lock(mutex_);
    answer_ = fw::test::Answer{ok, std::move(value)};
    ready_.notify_all();
  }
  // The answer once given; nothing when none came within the limit.
  std::optional<fw::test::Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<fw::test::Answer> answer_;
};

struct PageCall {
  fw::Invocation call;
  std::shared_ptr<AwaitedAnswer> answer;
};

inline PageCall page_call(fw::test::FakeApp& app, const std::string& command,
                          nlohmann::json args = nlohmann::json::object()) {
  auto window = app.core->find_window("reader");
  if (!window) window = app.open("reader", "http://127.0.0.1:8799/");
  auto answer = std::make_shared<AwaitedAnswer>();
  return {fw::Invocation{command, std::move(args), app.handle(), fw::Window(window),
                         fw::Responder(answer, command)},
          answer};
}

}  // namespace vemo::shell::test
