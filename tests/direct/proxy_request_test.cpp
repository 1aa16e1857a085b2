// The read-only proxy against a reading-server stand-in, with a recording channel in place of the
// browser's.

#include "direct/proxy_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "direct_test_support.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::DirectHome;
using test::ReadingServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class RecordingChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    co_return Result<void>{};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class ProxyRequestTest : public ::testing::Test {
 protected:
  ProxyRequestTest() { slot_->channel = channel_; }

  // The one reply of a request, as {"body":...,"status":...}.
  nlohmann::json ask(const std::string& path, std::uint64_t id = 5) {
    const std::size_t before = channel_->sent().size();
    marker_ = test::fresh_marker("proxy " + std::to_string(++asked_));
    if (!rt::block_on(proxy_request(context_, path, id), 60s)) throw std::runtime_error("hung");
    const auto sent = channel_->sent();
    if (sent.size() != before + 1) throw std::runtime_error("not one whole frame");
    const auto frame = nlohmann::json::parse(sent.back());
    EXPECT_EQ(frame["id"], id);
    return frame["body"];
  }
  std::vector<std::string> lines() const { return home_.messages_after(marker_); }

  DirectHome home_;
  ReadingServer reader_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<ChannelSlot> slot_ = std::make_shared<ChannelSlot>();
  RequestContext context_{
      .reader_url = reader_.url(),
      .reader_token = test::kReadingServerToken,
      .device = "d-1",
      .client = test::new_client(),
      .channel_slot = slot_,
      .authenticated = std::make_shared<std::atomic<bool>>(true),
      .sharing_active = std::make_shared<std::atomic<bool>>(true),
  };
  std::string marker_;
  int asked_ = 0;
};

TEST_F(ProxyRequestTest, ServesReadingRoutesAndPassesTheServersAnswerOn) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/books", 200, R"({"books":[{"id":1,"title":"Ünder the \"Sea\""}]})"},
      // An error status and its JSON body pass through unchanged.
      {"/api/notes/9", 404, R"({"error":"not_found"})"},
      // Bytes that are not JSON travel as Base64 with their content type.
      {"/api/scan/a/pages/1?size=3", 200,
       R"({"body_b64":"AAcO","content_type":"application/octet-stream"})"},
      {"/api/scan/a/pages/1?size=0", 200,
       R"({"body_b64":"","content_type":"application/octet-stream"})"},
      // Past the limit of what is held in memory the answer counts as unreadable.
      {"/api/scan/a/pages/1?size=" + std::to_string(kMaxAnswerBytes + 1), 200,
       R"({"error":"unreadable"})"},
      // A redirect is answered as it is, never followed out of the routes.
      {"/api/book/moved", 302, R"({"moved":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = ask(c.path);
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["body"], c.body);
    EXPECT_THAT(lines(), ElementsAre("request: " + c.path + " -> " + std::to_string(c.status) +
                                     ", " + std::to_string(c.body.size()) + " bytes"));
  }
  EXPECT_THAT(reader_.requests(), ::testing::Not(::testing::Contains("/api/secret")));
}

TEST_F(ProxyRequestTest, RefusesWhatIsNoReadingRouteBeforeTheServerSeesIt) {
  for (const std::string path :
       {"/api/books/../../api/direct", "/api/scan/a/layouts", "/api/booksx", "api/books",
        "//evil.example/api/books", "/api/books\n/api/notes"}) {
    SCOPED_TRACE(path);
    const auto reply = ask(path);
    EXPECT_EQ(reply["status"], 400);
    EXPECT_EQ(reply["body"], R"({"error":"bad_path"})");
    // The line shows the path as sent, but a browser cannot start a line of its own in the log.
    EXPECT_THAT(lines(),
                ElementsAre("request: " + loggable_path(path) + " refused, not a reading route"));
  }
  EXPECT_EQ(loggable_path("/api/books\n/x\r\x7f"), "/api/books\\x0a/x\\x0d\\x7f");
  for (const auto& asked : reader_.requests())
    EXPECT_EQ(asked, "/api/direct");
}

TEST_F(ProxyRequestTest, AnUnauthenticatedConnectionIsRefusedWithoutAskingTheServer) {
  context_.authenticated->store(false);
  const auto reply = ask("/api/books");
  EXPECT_EQ(reply["status"], 403);
  EXPECT_EQ(reply["body"], R"({"error":"not_authenticated"})");
  EXPECT_THAT(lines(), ElementsAre("request: /api/books refused, not authenticated"));
  EXPECT_EQ(reader_.requests(), nlohmann::json::array());
}

TEST_F(ProxyRequestTest, SharingEndsForTheWholeStartWhenTheServerNoLongerSaysReadable) {
  reader_.stop_sharing();
  auto reply = ask("/api/books");
  EXPECT_EQ(reply["status"], 503);
  EXPECT_EQ(reply["body"], R"({"error":"sharing_off"})");
  EXPECT_THAT(lines(), ElementsAre("readable: available=true sharing=false same_device=true"));
  EXPECT_FALSE(context_.sharing_active->load());

  // Later requests are refused at once, without a line and without asking again.
  const std::size_t asked = reader_.requests().size();
  reply = ask("/api/books", 6);
  EXPECT_EQ(reply["status"], 503);
  EXPECT_THAT(lines(), ElementsAre());
  EXPECT_EQ(reader_.requests().size(), asked);
}

TEST_F(ProxyRequestTest, AnotherDeviceIdAlsoEndsSharing) {
  context_.device = "d-2";
  EXPECT_EQ(ask("/api/books")["status"], 503);
  EXPECT_THAT(lines(), ElementsAre("readable: available=true sharing=true same_device=false"));
  EXPECT_FALSE(context_.sharing_active->load());
}

TEST_F(ProxyRequestTest, AServerGoneBeforeAnsweringGives504AndThenEndsSharing) {
  auto reply = ask("/api/scan/a/drop");
  EXPECT_EQ(reply["status"], 504);
  EXPECT_EQ(reply["body"], R"({"error":"reader_unavailable"})");
  EXPECT_THAT(lines(), ElementsAre("request: /api/scan/a/drop -> 504, 30 bytes"));
  EXPECT_TRUE(context_.sharing_active->load());

  reply = ask("/api/books", 6);
  EXPECT_EQ(reply["status"], 503);
  EXPECT_THAT(lines(), ElementsAre("readable: /api/direct did not answer"));
  EXPECT_FALSE(context_.sharing_active->load());
}

// An answer that came is no 504 even when none of its body follows: the browser gets the reading
// server's own status with the unreadable body.
TEST_F(ProxyRequestTest, AnAnswerClosedBeforeItsFirstBodyByteKeepsItsStatus) {
  for (const int status : {200, 404}) {
    const std::string path = "/api/scan/a/headless?status=" + std::to_string(status);
    SCOPED_TRACE(path);
    const auto reply = ask(path);
    EXPECT_EQ(reply["status"], status);
    EXPECT_EQ(reply["body"], R"({"error":"unreadable"})");
    EXPECT_THAT(lines(),
                ElementsAre("request: " + path + " -> " + std::to_string(status) + ", 22 bytes"));
  }
  EXPECT_TRUE(context_.sharing_active->load());
}

// The same for a body that stalls: the whole fetch's 20-second limit ends it.
TEST_F(ProxyRequestTest, AnAnswerStalledBeforeItsFirstBodyByteKeepsItsStatus) {
  const auto started = rt::Clock::now();
  const auto reply = ask("/api/scan/a/stall?status=200");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"], R"({"error":"unreadable"})");
  EXPECT_THAT(lines(), ElementsAre("request: /api/scan/a/stall?status=200 -> 200, 22 bytes"));
  EXPECT_GE(rt::Clock::now() - started, 19s);
}

TEST_F(ProxyRequestTest, AClosedSetOfPermitsEndsTheRequestWithoutAReply) {
  context_.request_permits->close();
  ASSERT_TRUE(rt::block_on(proxy_request(context_, "/api/books", 1), 30s));
  EXPECT_EQ(channel_->sent(), std::vector<std::string>());
  EXPECT_EQ(reader_.requests(), nlohmann::json::array());
}

}  // namespace
}  // namespace vemo::direct
