// The read-only proxy against a reading-server stand-in, with a recording channel in place of the
// browser's.

#include "direct/proxy_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "direct_test_support.hpp"
#include "recording_channel.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::DirectHome;
using test::ReadingServer;
using test::RecordingChannel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The browser's side of one large reply without holding its text: the pieces are hashed in
// order as they come; any other frame is kept as it is.
class HashingChannel final : public TextChannel {
 public:
  // With a budget: the most it had charged while this reply went out.
  explicit HashingChannel(std::shared_ptr<ReplyBudget> budget = nullptr)
      : budget_(std::move(budget)) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  rt::Task<Result<void>> send_text(std::string text) override {
    const auto frame = nlohmann::json::parse(text);
    std::lock_guard lock(mutex_);
    if (budget_) most_charged_ = std::max(most_charged_, budget_->charged());
    if (frame.contains("data") && frame["part"] == parts_ + 1) {
      const auto& piece = frame["data"].get_ref<const std::string&>();
      EVP_DigestUpdate(digest_.get(), piece.data(), piece.size());
      ++parts_;
      of_ = frame["of"].get<std::size_t>();
    } else {
      others_.push_back(std::move(text));
    }
    co_return Result<void>{};
  }

  // The SHA-256 of the reply text the pieces make, once all have come; else what did come.
  std::string outcome() {
    std::lock_guard lock(mutex_);
    if (!others_.empty() || parts_ == 0 || parts_ != of_) {
      return subst("{} of {} pieces, then {}", parts_, of_,
                   others_.empty() ? "nothing" : others_.front().substr(0, 200));
    }
    return hex_digest(digest_.get());
  }

  std::size_t most_charged() {
    std::lock_guard lock(mutex_);
    return most_charged_;
  }

  // The frames that were not pieces of the hashed reply, in order.
  std::vector<std::string> other_frames() {
    std::lock_guard lock(mutex_);
    return others_;
  }

  static std::string hex_digest(EVP_MD_CTX* digest) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, bytes, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), length));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_{EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free};
  std::size_t parts_ = 0;
  std::size_t of_ = 0;
  std::vector<std::string> others_;
  std::shared_ptr<ReplyBudget> budget_;
  std::size_t most_charged_ = 0;
};

// A reader that stopped taking data, as a phone that lost its network: every send waits until
// the test lets go, and then fails.
class StalledChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string) override {
    const std::shared_ptr<rt::Semaphore> gate = gate_;
    co_await gate->acquire();
    co_return fail("the reader is gone");
  }
  void let_go() { gate_->close(); }

 private:
  std::shared_ptr<rt::Semaphore> gate_ = std::make_shared<rt::Semaphore>(0);
};

// A reader that takes every reply and keeps none of it.
class DiscardingChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string) override { co_return Result<void>{}; }
};

// The SHA-256 of the reply text for a 200 answer of `size` bytes of the stand-in's pattern
// served as application/octet-stream, made in slices as the expectation of a large read.
std::string expected_pattern_reply_digest(std::size_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free};
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  const auto add = [&](std::string_view text) {
    EVP_DigestUpdate(digest.get(), text.data(), text.size());
  };
  add(R"({"body":"{\"body_b64\":\")");
  // The pattern repeats every 65,536 bytes, and slices of whole 3-byte groups encode alone.
  constexpr std::size_t kSlice = 3 * 65536;
  std::string slice(kSlice, '\0');
  for (std::size_t i = 0; i < kSlice; ++i)
    slice[i] = static_cast<char>((i * 7 + i / 256) % 256);
  std::string encoded(4 * kSlice / 3 + 1, '\0');
  for (std::size_t start = 0; start < size; start += kSlice) {
    const std::size_t length = std::min(kSlice, size - start);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(slice.data()),
                                        static_cast<int>(length));
    add(std::string_view(encoded).substr(0, static_cast<std::size_t>(written)));
  }
  add(R"(\",\"content_type\":\"application/octet-stream\"}","status":200})");
  return HashingChannel::hex_digest(digest.get());
}

// The process's peak resident size in bytes since the last reset_peak_memory().
std::size_t peak_memory() {
  const std::string status = read_whole_file("/proc/self/status", 1 << 16).value_or("");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) throw std::runtime_error("no VmHWM");
  return std::stoul(status.substr(at + 6)) * 1024;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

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
      .sharing_active = std::make_shared<Sharing>(),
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
                ElementsAre("request: " + loggable_text(path) + " refused, not a reading route"));
  }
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

// Readers each on a connection of their own, with their own share of one budget.
struct Reader {
  std::shared_ptr<HashingChannel> channel;
  std::shared_ptr<ChannelSlot> slot = std::make_shared<ChannelSlot>();
  RequestContext context;
};

Reader reader_of(const RequestContext& shared, const std::shared_ptr<ReplyBudget>& budget,
                 std::shared_ptr<TextChannel> channel = nullptr) {
  Reader reader{.channel = std::make_shared<HashingChannel>(budget), .context = shared};
  reader.context.channel_slot = reader.slot;
  reader.context.send_lock = std::make_shared<rt::Semaphore>(1);
  reader.context.request_permits = std::make_shared<rt::Semaphore>(kRequestPermits);
  reader.context.requests = connection_requests();
  reader.context.reply_room = budget->share();
  reader.slot->channel = channel ? std::move(channel) : reader.channel;
  return reader;
}

std::vector<Reader> readers_of(const RequestContext& shared,
                               const std::shared_ptr<ReplyBudget>& budget, std::size_t count) {
  std::vector<Reader> readers;
  for (std::size_t i = 0; i < count; ++i)
    readers.push_back(reader_of(shared, budget));
  return readers;
}

// Each reader reads `path` at the same time as the others; true when all have finished.
bool read_all_at_once(const std::vector<Reader>& readers, const std::string& path) {
  std::vector<rt::JoinHandle<void>> reads;
  for (std::size_t i = 0; i < readers.size(); ++i)
    reads.push_back(rt::spawn(proxy_request(readers[i].context, path, i)));
  bool finished = true;
  for (const auto& read : reads)
    finished = rt::block_on(read.join(), 240s) && finished;
  return finished;
}

// Four readers each reading a 100 MB file at once. An answer held whole several times over (its
// bytes, its Base64 text, the reply text, every frame) would take some 2 GB here; only its bytes
// may be held, with the frames made one at a time.
TEST_F(ProxyRequestTest, SeveralLargeReadsAtOnceAreByteExactWithinTheBudget) {
  constexpr std::size_t kSize = 100'000'000;
  constexpr int kReaders = 4;
  const std::string path = "/api/scan/a/pages/1?size=" + std::to_string(kSize);
  const std::string expected = expected_pattern_reply_digest(kSize);
  std::vector<Reader> readers = readers_of(context_, application_reply_budget(), kReaders);
  const std::size_t before = peak_memory();
  reset_peak_memory();
  const std::size_t base = peak_memory();
  ASSERT_TRUE(read_all_at_once(readers, path));
  const std::size_t grown = peak_memory() - base;
  for (Reader& reader : readers)
    EXPECT_EQ(reader.channel->outcome(), expected);
  // The application's budget, and beside it room for what the sanitizer keeps of freed memory.
  EXPECT_LT(grown, kReplyBudgetBytes + (512u << 20))
      << "grew by " << grown / (1 << 20) << " MiB from " << before / (1 << 20) << " MiB";
}

// Answers that do not fit beside those held wait until replies have gone out; one larger than the
// whole budget is served once it is alone.
TEST_F(ProxyRequestTest, ReadsThatDoNotFitTheBudgetWaitForRoom) {
  constexpr std::size_t kBudget = 1'000'000;
  const auto budget = std::make_shared<ReplyBudget>(kBudget);
  struct Case {
    std::size_t size;
    std::size_t readers;
  } cases[] = {{600'000, 3}, {1'500'000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<Reader> readers = readers_of(context_, budget, c.readers);
    ASSERT_TRUE(read_all_at_once(readers, "/api/scan/a/pages/1?size=" + std::to_string(c.size)));
    for (Reader& reader : readers) {
      EXPECT_EQ(reader.channel->outcome(), expected_pattern_reply_digest(c.size));
      EXPECT_LE(reader.channel->most_charged(), std::max(kBudget, c.size));
    }
    EXPECT_EQ(budget->charged(), 0u);
  }
}

// A reader that stops taking its replies holds the answers it was about to be sent, each until
// its send gives up. It must not hold the budget for everyone: another reader's small reads and
// a cover meanwhile are served as if it were not there.
TEST_F(ProxyRequestTest, AStalledReaderHoldsUpNoOtherReader) {
  constexpr std::size_t kBudget = 8'000'000;
  const auto budget = std::make_shared<ReplyBudget>(kBudget);
  const auto stalled_channel = std::make_shared<StalledChannel>();
  Reader stalled = reader_of(context_, budget, stalled_channel);
  Reader other = reader_of(context_, budget);

  std::vector<rt::JoinHandle<void>> stalled_reads;
  for (std::uint64_t id = 0; id < kRequestPermits; ++id)
    stalled_reads.push_back(
        rt::spawn(proxy_request(stalled.context, "/api/scan/a/pages/1?size=1000000", id)));
  ASSERT_TRUE(test::eventually([&] { return stalled.context.reply_room.held() >= kBudget / 2; }));

  constexpr std::size_t kCover = 100'000;
  ASSERT_TRUE(rt::block_on(
      proxy_request(other.context, "/api/scan/a/pages/9?size=" + std::to_string(kCover), 1), 30s))
      << "the cover waited for the stalled reader";
  EXPECT_EQ(other.channel->outcome(), expected_pattern_reply_digest(kCover));
  ASSERT_TRUE(rt::block_on(proxy_request(other.context, "/api/books", 2), 30s))
      << "the book list waited for the stalled reader";
  EXPECT_THAT(other.channel->other_frames(),
              ElementsAre(::testing::HasSubstr(R"(,"status":200},"id":2})")));
  EXPECT_LE(stalled.context.reply_room.held(), kBudget / 2) << "more than its share";

  stalled_channel->let_go();
  for (const rt::JoinHandle<void>& read : stalled_reads)
    EXPECT_TRUE(rt::block_on(read.join(), 60s));
  EXPECT_EQ(budget->charged(), 0u);
}

// Readers that stall together on answers whose sizes would fill the budget exactly, on several
// answers each or on one above half of it: a further reader's book list and cover are still
// served at once.
TEST_F(ProxyRequestTest, ReadersStalledTogetherHoldUpNoOtherReadersSmallReads) {
  constexpr std::size_t kBudget = 8'000'000;
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> stalled;  // each stalled reader's reads, in order
    std::size_t held;  // what they come to hold: the reserve keeps a last further answer waiting
  } cases[] = {
      {"two readers, two answers each",
       {{2'500'000, 1'500'000}, {2'500'000, 1'500'000}},
       6'500'000},
      {"three readers",
       {{1'600'000, 1'100'000}, {1'600'000, 1'100'000}, {1'600'000, 1'000'000}},
       7'000'000},
      {"one answer above half", {{5'000'000}, {3'000'000}}, 8'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget = std::make_shared<ReplyBudget>(kBudget);
    std::vector<std::shared_ptr<StalledChannel>> channels;
    std::vector<Reader> stalled;
    std::vector<rt::JoinHandle<void>> stalled_reads;
    for (const std::vector<std::size_t>& sizes : c.stalled) {
      channels.push_back(std::make_shared<StalledChannel>());
      stalled.push_back(reader_of(context_, budget, channels.back()));
      // One reader after the other, each read once the one before it holds what it may.
      for (const std::size_t size : sizes) {
        const std::size_t before = budget->charged();
        stalled_reads.push_back(rt::spawn(proxy_request(
            stalled.back().context, "/api/scan/a/pages/1?size=" + std::to_string(size),
            stalled_reads.size())));
        ASSERT_TRUE(test::eventually(
            [&] { return budget->charged() >= std::min(before + size, c.held); }, 3s));
      }
    }
    ASSERT_EQ(budget->charged(), c.held);

    Reader other = reader_of(context_, budget);
    EXPECT_TRUE(
        rt::block_on(proxy_request(other.context, "/api/scan/a/pages/9?size=100000", 2), 30s))
        << "the cover waited for the stalled readers";
    EXPECT_EQ(other.channel->outcome(), expected_pattern_reply_digest(100'000));
    EXPECT_TRUE(rt::block_on(proxy_request(other.context, "/api/books", 1), 30s))
        << "the book list waited for the stalled readers";
    EXPECT_THAT(other.channel->other_frames(),
                ElementsAre(::testing::HasSubstr(R"(,"status":200},"id":1})")));

    for (const std::shared_ptr<StalledChannel>& channel : channels)
      channel->let_go();
    for (const rt::JoinHandle<void>& read : stalled_reads)
      EXPECT_TRUE(rt::block_on(read.join(), 60s));
    EXPECT_EQ(budget->charged(), 0u);
  }
}

// A reader whose one answer is above its share, beside a busy reader that holds a few answers
// and always has another waiting for room: it is served in its turn, while the busy reader still
// reads.
TEST_F(ProxyRequestTest, AnAnswerAboveItsShareIsServedBesideABusyReader) {
  constexpr std::size_t kBudget = 2'000'000;
  const auto budget = std::make_shared<ReplyBudget>(kBudget);
  Reader busy = reader_of(context_, budget, std::make_shared<DiscardingChannel>());
  Reader large = reader_of(context_, budget);
  constexpr std::size_t kBusyReads = 300;
  auto large_done = std::make_shared<std::atomic<bool>>(false);
  auto busy_reads_when_large_done = std::make_shared<std::atomic<std::size_t>>(0);
  auto busy_reads = std::make_shared<std::atomic<std::size_t>>(0);

  // The busy reader keeps all its permits' worth of 300 KB reads going, one after the other.
  std::vector<rt::JoinHandle<void>> busy_tasks;
  for (std::uint64_t lane = 0; lane < kRequestPermits; ++lane) {
    busy_tasks.push_back(rt::spawn(
        [](RequestContext context, std::uint64_t lane, std::shared_ptr<std::atomic<bool>> done,
           std::shared_ptr<std::atomic<std::size_t>> reads) -> rt::Task<void> {
          while (!done->load() && reads->fetch_add(1) < kBusyReads) {
            rt::Task<void> reading =
                proxy_request(context, "/api/scan/a/pages/2?size=300000", 1000 + lane);
            co_await std::move(reading);
          }
        }(busy.context, lane, large_done, busy_reads)));
  }
  ASSERT_TRUE(test::eventually([&] { return busy_reads->load() > kRequestPermits; }, 30s));

  rt::JoinHandle<void> large_read =
      rt::spawn([](RequestContext context, std::shared_ptr<std::atomic<bool>> done,
                   std::shared_ptr<std::atomic<std::size_t>> reads,
                   std::shared_ptr<std::atomic<std::size_t>> reads_then) -> rt::Task<void> {
        rt::Task<void> reading = proxy_request(context, "/api/scan/a/pages/3?size=1100000", 1);
        co_await std::move(reading);
        reads_then->store(reads->load());
        done->store(true);
      }(large.context, large_done, busy_reads, busy_reads_when_large_done));
  ASSERT_TRUE(rt::block_on(large_read.join(), 120s));
  for (const rt::JoinHandle<void>& task : busy_tasks)
    EXPECT_TRUE(rt::block_on(task.join(), 120s));

  EXPECT_EQ(large.channel->outcome(), expected_pattern_reply_digest(1'100'000));
  EXPECT_LT(busy_reads_when_large_done->load(), kBusyReads)
      << "the large answer waited until the busy reader had stopped";
  EXPECT_EQ(budget->charged(), 0u);
}

TEST_F(ProxyRequestTest, AClosedSetOfPermitsEndsTheRequestWithoutAReply) {
  context_.request_permits->close();
  ASSERT_TRUE(rt::block_on(proxy_request(context_, "/api/books", 1), 30s));
  EXPECT_EQ(channel_->sent(), std::vector<std::string>());
  EXPECT_EQ(reader_.requests(), nlohmann::json::array());
}

}  // namespace
}  // namespace vemo::direct
