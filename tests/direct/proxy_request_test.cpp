// The read-only proxy against a reading-server stand-in, with a recording channel in place of the
// browser's.

#include "direct/proxy_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temporary_room.hpp"
#include "base/text.hpp"
#include "direct/read_reply_body.hpp"
#include "direct/reply_framing.hpp"
#include "direct_test_support.hpp"
#include "recording_channel.hpp"
#include "small_file_system.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unnamed_files.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;
using test::DirectHome;
using test::ReadingServer;
using test::RecordingChannel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vemo::test::SmallFileSystem;

// The browser's side of one large reply without holding its text: the pieces are hashed in
// order as they come; any other frame is kept as it is.
class HashingChannel final : public TextChannel {
 public:
  HashingChannel() { EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr); }

  rt::Task<Result<void>> send_text(std::string text) override {
    const auto frame = nlohmann::json::parse(text);
    std::lock_guard lock(mutex_);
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

// A reader that takes nothing until the test lets go, and then every reply.
class HeldChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string text) override {
    const std::shared_ptr<rt::Semaphore> gate = gate_;
    co_await gate->acquire();
    const auto frame = nlohmann::json::parse(text);
    std::lock_guard lock(mutex_);
    replies_[frame["id"]] +=
        frame.contains("data") ? frame["data"].get<std::string>() : frame["body"].dump();
    co_return Result<void>{};
  }
  void let_go() { gate_->close(); }
  // The text of each reply taken so far, by its id: its pieces put together, or a whole frame's
  // body.
  std::map<std::uint64_t, std::string> reply_texts() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::shared_ptr<rt::Semaphore> gate_ = std::make_shared<rt::Semaphore>(0);
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> replies_;
};

// A reader that takes every reply and keeps none of it.
class DiscardingChannel final : public TextChannel {
 public:
  rt::Task<Result<void>> send_text(std::string) override { co_return Result<void>{}; }
};

// The reply text for a 200 answer of `size` bytes of the stand-in's pattern served as
// application/octet-stream, handed to `add` in slices, so that a large one is never held.
template <class Add>
void make_pattern_reply_text(std::size_t size, Add add) {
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
}

// The SHA-256 of the text that `make` hands to the function it is given, a slice at a time.
template <class Make>
std::string sha256_of_made(Make make) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free};
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  make([&](std::string_view text) { EVP_DigestUpdate(digest.get(), text.data(), text.size()); });
  return HashingChannel::hex_digest(digest.get());
}

std::string sha256_hex(std::string_view text) {
  return sha256_of_made([&](auto add) { add(text); });
}

// The SHA-256 of that text, as the expectation of a large read.
std::string expected_pattern_reply_digest(std::size_t size) {
  return sha256_of_made([&](auto add) { make_pattern_reply_text(size, add); });
}

std::string pattern_reply_text(std::size_t size) {
  std::string text;
  make_pattern_reply_text(size, [&](std::string_view slice) { text += slice; });
  return text;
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
  // The reading server's own answer to `path`.
  std::string raw_answer(const std::string& path) {
    rt::HttpRequest request{
        .url = reader_.url() + path,
        .headers = {{"Cookie", std::string("vemo_token=") + test::kReadingServerToken}}};
    auto response = test::run(test::new_client().send(std::move(request)));
    if (!response) throw std::runtime_error(response.error());
    return response->body;
  }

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
    std::string why_unreadable = {};  // the line that says it, when it is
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
      // Past the largest answer passed on, the answer is unreadable, and direct.log says why.
      {"/api/scan/a/pages/1?size=" + std::to_string(kMaxAnswerBytes + 1), 200,
       R"({"error":"unreadable"})",
       "could not be kept (the answer is longer than 536870912 bytes)"},
      // A redirect is answered as it is, never followed out of the routes.
      {"/api/book/moved", 302, R"({"moved":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = ask(c.path);
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["body"], c.body);
    std::vector<std::string> expected;
    if (!c.why_unreadable.empty())
      expected.push_back("request: " + c.path + " " + c.why_unreadable);
    expected.push_back("request: " + c.path + " -> " + std::to_string(c.status) + ", " +
                       std::to_string(c.body.size()) + " bytes");
    EXPECT_THAT(lines(), ElementsAreArray(expected));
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
                ElementsAre(::testing::StartsWith("request: " + path + " could not be read ("),
                            "request: " + path + " -> " + std::to_string(status) + ", 22 bytes"));
  }
  EXPECT_TRUE(context_.sharing_active->load());
}

// The same for a body that stalls: the whole fetch's 20-second limit ends it.
TEST_F(ProxyRequestTest, AnAnswerStalledBeforeItsFirstBodyByteKeepsItsStatus) {
  const auto started = rt::Clock::now();
  const auto reply = ask("/api/scan/a/stall?status=200");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"], R"({"error":"unreadable"})");
  EXPECT_THAT(lines(), ElementsAre("request: /api/scan/a/stall?status=200 could not be read "
                                   "(timed out: the server sent nothing for 20000 ms)",
                                   "request: /api/scan/a/stall?status=200 -> 200, 22 bytes"));
  EXPECT_GE(rt::Clock::now() - started, 19s);
}

// Readers each on a connection of their own.
struct Reader {
  std::shared_ptr<HashingChannel> channel;
  std::shared_ptr<ChannelSlot> slot = std::make_shared<ChannelSlot>();
  RequestContext context;
};

Reader reader_of(const RequestContext& shared, std::shared_ptr<TextChannel> channel = nullptr) {
  Reader reader{.channel = std::make_shared<HashingChannel>(), .context = shared};
  reader.context.channel_slot = reader.slot;
  reader.context.send_lock = std::make_shared<rt::Semaphore>(1);
  reader.context.request_permits = std::make_shared<rt::Semaphore>(kRequestPermits);
  reader.context.requests = connection_requests();
  reader.context.transfer_turns = std::make_shared<rt::Semaphore>(kOpenTransfers);
  reader.context.reader_waits = std::make_shared<ReaderWaits>();
  reader.context.answer_room = kept_answer_room();
  reader.slot->channel = channel ? std::move(channel) : reader.channel;
  return reader;
}

std::vector<Reader> readers_of(const RequestContext& shared, std::size_t count) {
  std::vector<Reader> readers;
  for (std::size_t i = 0; i < count; ++i)
    readers.push_back(reader_of(shared));
  return readers;
}

// Another reader's cover of `cover` bytes and its book list, each served `within` this as its
// reader would have them, whoever else reads meanwhile.
void expect_cover_and_book_list_served(const Reader& other, std::size_t cover,
                                       rt::Clock::duration within = 30s) {
  ASSERT_TRUE(rt::block_on(
      proxy_request(other.context, "/api/scan/a/pages/9?size=" + std::to_string(cover), 1), within))
      << "the cover waited for the other readers";
  EXPECT_EQ(other.channel->outcome(), expected_pattern_reply_digest(cover));
  ASSERT_TRUE(rt::block_on(proxy_request(other.context, "/api/books", 2), within))
      << "the book list waited for the other readers";
  EXPECT_THAT(other.channel->other_frames(),
              ElementsAre(::testing::HasSubstr(R"(,"status":200},"id":2})")));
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

// Four readers each reading a 100 MB file at once get it byte for byte, and this process never
// holds their answers whole: each goes on as it comes.
TEST_F(ProxyRequestTest, SeveralLargeReadsAtOnceAreByteExactAndNeverHeldWhole) {
  constexpr std::size_t kSize = 100'000'000;
  constexpr int kReaders = 4;
  const std::string path = "/api/scan/a/pages/1?size=" + std::to_string(kSize);
  const std::string expected = expected_pattern_reply_digest(kSize);
  std::vector<Reader> readers = readers_of(context_, kReaders);
  const std::size_t before = peak_memory();
  reset_peak_memory();
  const std::size_t base = peak_memory();
  ASSERT_TRUE(read_all_at_once(readers, path));
  const std::size_t grown = peak_memory() - base;
  for (Reader& reader : readers)
    EXPECT_EQ(reader.channel->outcome(), expected);
  // The sanitizer keeps up to 256 MiB of freed memory, so only answers held whole show.
  EXPECT_LT(grown, kReaders * kSize)
      << "grew by " << grown / (1 << 20) << " MiB from " << before / (1 << 20) << " MiB";
}

// A reader that stops taking its replies holds up only itself: another reader's small reads and
// a cover meanwhile are served as if it were not there. Over the whole run, never more than its
// turns' transfers wait for it to take their replies: the others wait for a turn holding nothing.
TEST_F(ProxyRequestTest, AStalledReaderHoldsUpNoOtherReader) {
  const auto stalled_channel = std::make_shared<StalledChannel>();
  Reader stalled = reader_of(context_, stalled_channel);
  Reader other = reader_of(context_);
  // Answers far larger than what the sockets between the reading server and here hold.
  const std::string path = "/api/scan/a/pages/1?size=64000000";

  std::vector<rt::JoinHandle<void>> stalled_reads;
  for (std::uint64_t id = 0; id < kRequestPermits; ++id)
    stalled_reads.push_back(rt::spawn(proxy_request(stalled.context, path, id)));
  // Each asked once; the answers of those without a turn closed.
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::count(reader_.requests(), nlohmann::json(path)) ==
               static_cast<std::ptrdiff_t>(kRequestPermits) &&
           reader_.answering() == kOpenTransfers;
  }));

  ASSERT_NO_FATAL_FAILURE(expect_cover_and_book_list_served(other, 100'000));

  // Its replies fail now, and each waiting request has its turn in order.
  stalled_channel->let_go();
  for (const rt::JoinHandle<void>& read : stalled_reads)
    EXPECT_TRUE(rt::block_on(read.join(), 60s));
  EXPECT_TRUE(test::eventually([&] { return reader_.answering() == 0; }, 10s));
  EXPECT_EQ(stalled.context.reader_waits->most, kOpenTransfers);
  EXPECT_EQ(std::ranges::count(reader_.requests(), nlohmann::json(path)),
            static_cast<std::ptrdiff_t>(2 * kRequestPermits - kOpenTransfers))
      << "each request without a turn asked again once at its turn";
}

// While its reader takes nothing, a connection's answers to be sent on wait in every way there
// is: two with their turns, those its memory has room for read whole, the rest closed to be asked
// for again. Once the reader takes them, each reply is the one its answer makes.
TEST_F(ProxyRequestTest, AnswersThatWaitForATurnInEveryWayGiveTheirOwnReplies) {
  const auto held = std::make_shared<HeldChannel>();
  Reader reader = reader_of(context_, held);
  // Four replies of 4 MB fit in the connection's 16 MiB of memory.
  constexpr std::size_t kSize = 3'000'000;
  constexpr std::size_t kInMemory = 4;
  const std::string path = subst("/api/scan/a/pages/1?size={}", kSize);
  marker_ = test::fresh_marker("every way");
  for (std::uint64_t id = 0; id < kRequestPermits; ++id) {
    const auto started = reader.context.requests->start(
        path.size(), [context = reader.context, path, id](auto ticket) {
          return proxy_request(context, path, id, std::move(ticket));
        });
    ASSERT_EQ(started, ConnectionRequests::Started::kYes);
  }
  const auto asked = [&] { return std::ranges::count(reader_.requests(), nlohmann::json(path)); };
  // Each reply that is made, sent on or kept, has its line.
  const auto made = [&] {
    return std::ranges::count_if(lines(), [&](const std::string& line) {
      return line.starts_with("request: " + path + " -> 200");
    });
  };
  ASSERT_TRUE(test::eventually([&] {
    return asked() == static_cast<std::ptrdiff_t>(kRequestPermits) &&
           made() == static_cast<std::ptrdiff_t>(kOpenTransfers + kInMemory);
  })) << asked()
      << " asked, " << made() << " made";
  EXPECT_EQ(reader.context.reader_waits->now, kOpenTransfers);

  held->let_go();
  std::map<std::uint64_t, std::string> replies;
  ASSERT_TRUE(test::eventually([&] {
    replies = held->reply_texts();
    return replies.size() == kRequestPermits && std::ranges::all_of(replies, [](const auto& reply) {
             return reply.second.ends_with(",\"status\":200}");
           });
  }));
  const std::string expected = pattern_reply_text(kSize);
  for (const auto& [id, text] : replies) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(text == expected) << text.size() << " bytes of " << expected.size();
  }
  EXPECT_EQ(asked(), static_cast<std::ptrdiff_t>(2 * kRequestPermits - kOpenTransfers - kInMemory))
      << "each answer without a turn or memory is asked for again, once";
  EXPECT_EQ(reader.context.reader_waits->most, kOpenTransfers);
}

// A route the reading server is slow to answer (a search, a scanned page being made) holds up
// only the requests that asked for it: a connection's requests reach the reading server as many
// at once as its permits, whatever their answers wait for, and never more.
TEST_F(ProxyRequestTest, AConnectionsRequestsReachTheReadingServerAsManyAtOnceAsItsPermits) {
  constexpr std::size_t kRequests = 2 * kRequestPermits;
  std::vector<rt::JoinHandle<void>> requests;
  for (std::uint64_t id = 0; id < kRequests; ++id)
    requests.push_back(rt::spawn(proxy_request(context_, "/api/scan/a/held?size=100", id)));
  // Bounded only so that a wrong count ends the test, before the reading server's silence would
  // end a request.
  const bool all_at_once =
      test::eventually([&] { return reader_.held().now == kRequestPermits; }, 15s);
  reader_.let_go();
  for (const rt::JoinHandle<void>& request : requests)
    EXPECT_TRUE(rt::block_on(request.join(), 60s));
  EXPECT_TRUE(all_at_once) << reader_.held().most << " were at the reading server at once";
  EXPECT_EQ(reader_.held().most, kRequestPermits);
  const std::vector<std::string> sent = channel_->sent();
  EXPECT_EQ(sent.size(), kRequests);
  for (const std::string& frame : sent)
    EXPECT_THAT(frame, ::testing::HasSubstr(R"(,"status":200},"id":)"));
}

// A reader's large answer beside a busy reader that always has all its requests going: it is
// served while the busy reader still reads.
TEST_F(ProxyRequestTest, ALargeAnswerIsServedBesideABusyReader) {
  Reader busy = reader_of(context_, std::make_shared<DiscardingChannel>());
  Reader large = reader_of(context_);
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
}

// An answer that breaks off after its status, part of its announced length sent: before the
// first piece of its reply was complete (or, for an answer read whole, before its end) the reader
// gets the unreadable body with the server's status; after, the pieces it got are the start of
// the reply the length promised, and the failure frame follows them instead of the rest. Either
// way direct.log says why.
TEST_F(ProxyRequestTest, AnAnswerThatBreaksOffNeverGivesAReplyOtherThanTheOnePromised) {
  struct Case {
    std::size_t size;
    std::size_t sent;
    bool pieces_first;
  } cases[] = {
      // Read whole: no larger than what is read ahead anyway.
      {100'000, 50'000, false},
      // Sent on as it comes.
      {1'000'000, 0, false},
      {1'000'000, 10'000, false},
      {1'000'000, 500'000, true},
      {1'000'000, 999'999, true},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    const std::string path = subst("/api/scan/a/short?size={}&sent={}", c.size, c.sent);
    SCOPED_TRACE(path);
    const auto channel = std::make_shared<RecordingChannel>();
    slot_->channel = channel;
    marker_ = test::fresh_marker(path);
    ASSERT_TRUE(rt::block_on(proxy_request(context_, path, ++id), 60s));
    const std::vector<std::string> sent = channel->sent();
    ASSERT_FALSE(sent.empty());
    const auto broke_off = ::testing::StartsWith("request: " + path + " could not be read (");
    if (!c.pieces_first) {
      EXPECT_THAT(sent, ElementsAre(subst(R"({"body":{"body":"{\"error\":\"unreadable\"}",)"
                                          R"("status":200},"id":{}})",
                                          id)));
      EXPECT_THAT(lines(), ElementsAre(broke_off, "request: " + path + " -> 200, 22 bytes"));
      continue;
    }
    const std::string promised = pattern_reply_text(c.size);
    const std::size_t pieces = (promised.size() + kReplyPieceBytes - 1) / kReplyPieceBytes;
    EXPECT_EQ(sent.back(), failure_frame(id));
    std::string joined;
    for (std::size_t k = 0; k + 1 < sent.size(); ++k) {
      const auto frame = nlohmann::json::parse(sent[k]);
      EXPECT_EQ(frame["part"], k + 1);
      EXPECT_EQ(frame["of"], pieces);
      joined += frame["data"].get<std::string>();
    }
    EXPECT_GE(sent.size(), 2u);
    EXPECT_LT(sent.size(), pieces + 1) << "every piece went out, then the failure frame";
    EXPECT_TRUE(promised.starts_with(joined)) << "the pieces are not the promised reply's";
    EXPECT_THAT(lines(),
                ElementsAre(::testing::StartsWith("request: " + path + " -> 200, "), broke_off));
  }
}

// Answers whose reply text is known only at their end (JSON, whose ill-formed bytes are replaced,
// and bytes without a length) are read whole first: beyond the connection's room in memory they
// wait in a temporary file, and either way their replies are the ones made from the whole answer.
// The connection's bound counts the answers' own bytes, so an answer as large as that bound is
// kept, though its text (Base64, escaped JSON) is larger.
TEST_F(ProxyRequestTest, AnswersKnownOnlyAtTheirEndAreKeptWholeAndSentAsMadeFromThem) {
  const vemo::test::TempDir folder;
  const vemo::test::ScopedEnv tmpdir("TMPDIR", folder.path().string());
  constexpr std::size_t kConnectionBound = 4u << 20;
  context_.answer_room = kept_answer_room(64 << 10, kConnectionBound);
  const std::string notes = subst("/api/notes/all?size={}", kConnectionBound - 200'000);
  const std::string unsized = subst("/api/scan/a/unsized?size={}", kConnectionBound);
  struct Case {
    std::string path;
    std::string expected;  // the reply text
  } cases[] = {
      {notes, nlohmann::json{{"body", raw_answer(notes)}, {"status", 200}}.dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace)},
      {unsized, pattern_reply_text(kConnectionBound)},
  };
  std::uint64_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto channel = std::make_shared<RecordingChannel>();
    slot_->channel = channel;
    marker_ = test::fresh_marker(c.path);
    ASSERT_TRUE(rt::block_on(proxy_request(context_, c.path, ++id), 60s));
    std::string joined;
    for (const std::string& frame : channel->sent()) {
      const auto piece = nlohmann::json::parse(frame);
      ASSERT_EQ(piece["id"], id);
      joined += piece.contains("data") ? piece["data"].get<std::string>() : frame;
    }
    EXPECT_TRUE(joined == c.expected)
        << joined.size() << " bytes of " << c.expected.size() << ": " << joined.substr(0, 200);
    const std::string body = nlohmann::json::parse(c.expected)["body"];
    EXPECT_THAT(lines(), ElementsAre(subst("request: {} -> 200, {} bytes", c.path, body.size())));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Readers on connections of their own that stop taking their replies, each with all its
// requests started at once (by start(), or at once when made), as its channel's messages start
// them.
struct StalledReaders {
  std::vector<std::shared_ptr<StalledChannel>> channels;
  std::vector<Reader> readers;
  std::function<std::string(std::uint64_t id)> path_of;

  StalledReaders(const RequestContext& shared, std::size_t count,
                 std::function<std::string(std::uint64_t id)> path, bool started = true)
      : path_of(std::move(path)) {
    for (std::size_t r = 0; r < count; ++r) {
      channels.push_back(std::make_shared<StalledChannel>());
      readers.push_back(reader_of(shared, channels.back()));
    }
    if (started) start();
  }
  void start() {
    for (std::uint64_t id = 0; id < kRequestPermits; ++id)
      start(id);
  }
  // Each reader's request `id`.
  void start(std::uint64_t id) {
    const std::string path = path_of(id);
    for (Reader& reader : readers) {
      const auto started = reader.context.requests->start(
          path.size(), [context = reader.context, path, id](auto ticket) {
            return proxy_request(context, path, id, std::move(ticket));
          });
      EXPECT_EQ(started, ConnectionRequests::Started::kYes);
    }
  }
  // As a closed channel, a failed connection or the end of sharing end them.
  ~StalledReaders() {
    for (Reader& reader : readers)
      end_connection_requests(*reader.context.requests);
    for (const std::shared_ptr<StalledChannel>& channel : channels)
      channel->let_go();
  }
};

// Waits until the reading server has handed over all it can of its answers.
bool until_the_answers_stand_still(ReadingServer& server) {
  std::vector<std::size_t> written = server.written();
  return test::eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        return std::exchange(written, server.written()) == written;
      },
      60s);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

// Readers that stop taking their replies, each with all its requests reading 128 MiB answers at
// once: the reading server hands over only a small window of each answer before it waits, and
// another reader's cover and book list are served meanwhile, since nothing the stalled readers
// hold is anyone else's. When their connections end, the reading server is let go at once.
TEST_F(ProxyRequestTest, ReadersThatStopTakingTheirRepliesHoldOnlyAWindowOfEachAnswer) {
  constexpr std::size_t kStalledReaders = 4;
  constexpr std::size_t kAnswer = 128u << 20;
  // What an answer may have handed to its connection: the window this process reads ahead and
  // what the two sockets hold between the reading server and it.
  constexpr std::size_t kHandedOver = 32u << 20;
  auto stalled = std::make_unique<StalledReaders>(context_, kStalledReaders, [&](std::uint64_t id) {
    return subst("/api/scan/a/pages/{}?size={}", id, kAnswer);
  });
  // Every request is asked once; only the answers with a turn stay open.
  constexpr std::size_t kStalledAnswers = kStalledReaders * kOpenTransfers;
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::count_if(
               reader_.requests(),
               [](const nlohmann::json& asked) {
                 return asked.get<std::string>().starts_with("/api/scan/a/pages/");
               }) == static_cast<std::ptrdiff_t>(kStalledReaders * kRequestPermits) &&
           reader_.answering() == kStalledAnswers;
  }));
  ASSERT_TRUE(until_the_answers_stand_still(reader_));

  ASSERT_NO_FATAL_FAILURE(expect_cover_and_book_list_served(reader_of(context_), 1'000'000));

  const std::vector<std::size_t> written = reader_.written();
  ASSERT_EQ(written.size(), kStalledAnswers) << "the stalled readers' answers left the server";
  EXPECT_LE(written.front(), kHandedOver) << "an answer was read far ahead of its reader";

  stalled.reset();
  EXPECT_TRUE(test::eventually([&] { return reader_.answering() == 0; }, 1s))
      << reader_.answering() << " answers still being written a second after their readers ended";
}

// The sockets this process has open to `port` on loopback.
std::size_t sockets_to(int port) {
  std::set<std::string> ours;  // their inodes
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::string remote_port = remote.substr(remote.find(':') + 1);
      if (std::stoi(remote_port, nullptr, 16) == port && ours.contains(inode)) ++count;
    }
  }
  return count;
}

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// As many readers that stop taking their replies as it takes to use up a desktop's 1,024
// descriptors when each request holds one: each holds a few, however many requests it sends and
// however their answers are made (sent on as they come, or kept whole until their replies can be
// made), so another reader's cover and book list come at once and sharing stays on.
struct StalledCase {
  const char* name;
  std::string path;        // every request's
  std::size_t memory = 0;  // each stalled connection's memory for what it keeps; 0: its own
};

void PrintTo(const StalledCase& c, std::ostream* out) {
  *out << c.name;
}

class StalledReadersTest : public ProxyRequestTest,
                           public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledReadersTest, HoldAFewDescriptorsEach) {
  constexpr std::size_t kStalledReaders = 64;
  // Its two transfers, and at most two files for the answers it keeps.
  constexpr std::size_t kDescriptorsPerReader = 4;
  const vemo::test::TempDir folder;
  const vemo::test::ScopedEnv tmpdir("TMPDIR", folder.path().string());
  // Lowered for good: every test runs in a process of its own.
  const rlimit desktop{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0) << std::strerror(errno);
  const std::size_t before = open_descriptors();
  marker_ = test::fresh_marker(GetParam().name);

  StalledReaders stalled(
      context_, kStalledReaders, [&](std::uint64_t) { return GetParam().path; }, false);
  if (GetParam().memory > 0) {
    for (Reader& reader : stalled.readers)
      reader.context.answer_room = kept_answer_room(GetParam().memory);
  }
  stalled.start();
  // Until every request has been to the reading server and opened all it will: asking the
  // reading server would take a descriptor too.
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::count(reader_.requests(), nlohmann::json(GetParam().path)) >=
           static_cast<std::ptrdiff_t>(kStalledReaders * kRequestPermits);
  }));
  std::size_t held = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::this_thread::sleep_for(500ms);
    return std::exchange(held, open_descriptors() - before) == held;
  }));

  EXPECT_LE(held, kStalledReaders * kDescriptorsPerReader)
      << "descriptors held by " << kStalledReaders << " stalled readers";
  EXPECT_LE(sockets_to(port_of(reader_.url())), kStalledReaders * kDescriptorsPerReader)
      << "sockets to the reading server";
  EXPECT_TRUE(context_.sharing_active->load());
  ASSERT_TRUE(until_the_answers_stand_still(reader_));
  ASSERT_NO_FATAL_FAILURE(expect_cover_and_book_list_served(reader_of(context_), 100'000, 1s));
  EXPECT_TRUE(context_.sharing_active->load());
  EXPECT_THAT(lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("could not"))));
}

INSTANTIATE_TEST_SUITE_P(
    ProxyRequestTest, StalledReadersTest,
    ::testing::Values(
        // Books sent on as they come, past what the connection keeps in memory.
        StalledCase{"Books", subst("/api/scan/a/pages/1?size={}", 64u << 20)},
        // JSON answers, kept whole; with little memory, most of each goes to a file.
        StalledCase{"JsonAnswers", "/api/notes/plain?size=1500000", 1u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The share of its file system that the temporary folder keeps free.
double free_share(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) throw std::runtime_error(std::strerror(errno));
  return static_cast<double>(disk.f_bavail) / static_cast<double>(disk.f_blocks);
}

// A reader that stops taking its replies while all its requests read JSON answers, which are kept
// whole until their replies can be made: what is kept stays within its connection's bound and
// leaves the temporary folder's file system room; each answer past that is unreadable, with its
// line; and another reader's answers are served meanwhile.
TEST_F(ProxyRequestTest, AStalledReadersAnswersKeptWholeStayWithinTheirBounds) {
  struct Case {
    const char* name;
    std::size_t file_system;  // of its own, of this size; 0: the machine's
    std::size_t kept;         // the stalled connection's bound
    std::size_t answer;       // bytes of each JSON answer
  } cases[] = {
      // Two answers fit in the connection's bound, a third does not.
      {"within the connection's bound", 0, 8u << 20, 3'000'000},
      // The file system's room takes fewer than the connection's bound.
      {"a small temporary disk", 16u << 20, kKeptAnswerBytes, 2'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SmallFileSystem> small;
    std::optional<vemo::test::TempDir> plain;
    if (c.file_system > 0) {
      small.emplace(SmallFileSystem::Kind::kDisk, c.file_system);
      if (!small->mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    } else {
      plain.emplace();
    }
    const std::filesystem::path folder = small ? small->path() : plain->path();
    const vemo::test::ScopedEnv tmpdir("TMPDIR", folder.string());
    const std::string path = subst("/api/notes/all?size={}", c.answer);
    const std::string expected = nlohmann::json{{"body", raw_answer(path)}, {"status", 200}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    marker_ = test::fresh_marker(c.name);

    const auto held = std::make_shared<HeldChannel>();
    Reader stalled = reader_of(context_, held);
    stalled.context.answer_room = kept_answer_room(64u << 10, c.kept);
    for (std::uint64_t id = 0; id < kRequestPermits; ++id) {
      const auto started = stalled.context.requests->start(
          path.size(), [context = stalled.context, path, id](auto ticket) {
            return proxy_request(context, path, id, std::move(ticket));
          });
      ASSERT_EQ(started, ConnectionRequests::Started::kYes);
    }
    const auto answered = [&] {
      return std::ranges::count_if(lines(), [&](const std::string& line) {
        return line.starts_with("request: " + path + " -> ");
      });
    };
    ASSERT_TRUE(test::eventually([&] { return answered() == kRequestPermits; }))
        << answered() << " of the stalled reader's answers were read";
    // What an answer that could not be kept had written goes back in a file step of its own.
    EXPECT_TRUE(test::eventually([&] { return vemo::test::unnamed_file_bytes(folder) <= c.kept; }))
        << vemo::test::unnamed_file_bytes(folder) << " bytes in files";
    EXPECT_GE(free_share(folder), 1.0 / kTemporaryFreeShare);

    // Another reader, with a room of its own.
    Reader other = reader_of(context_);
    ASSERT_TRUE(rt::block_on(proxy_request(other.context, path, 1), 30s));
    EXPECT_EQ(other.channel->outcome(), sha256_hex(expected));
    ASSERT_TRUE(rt::block_on(proxy_request(other.context, "/api/books", 2), 30s));
    EXPECT_THAT(other.channel->other_frames(),
                ElementsAre(::testing::HasSubstr(R"(,"status":200},"id":2})")));

    held->let_go();
    // Each reply's text, once its last frame has come.
    std::map<std::uint64_t, std::string> replies;
    ASSERT_TRUE(test::eventually([&] {
      replies = held->reply_texts();
      return replies.size() == kRequestPermits &&
             std::ranges::all_of(replies, [](const auto& reply) {
               return reply.second.ends_with(",\"status\":200}");
             });
    }));
    std::size_t whole = 0;
    std::size_t unreadable = 0;
    for (const auto& [id, text] : replies) {
      SCOPED_TRACE(id);
      if (nlohmann::json::parse(text)["body"] == kUnreadableBody) {
        ++unreadable;
      } else {
        ++whole;
        EXPECT_TRUE(text == expected) << text.size() << " bytes of " << expected.size();
      }
    }
    EXPECT_GE(whole, 1u);
    EXPECT_EQ(whole + unreadable, kRequestPermits);
    EXPECT_EQ(std::ranges::count_if(lines(),
                                    [&](const std::string& line) {
                                      return line.starts_with("request: " + path +
                                                              " could not be kept (");
                                    }),
              static_cast<std::ptrdiff_t>(unreadable));
    EXPECT_TRUE(test::eventually([&] { return vemo::test::unnamed_file_bytes(folder) == 0; }, 10s));
    EXPECT_TRUE(test::eventually([] { return TemporaryRoom::process()->taken() == 0; }, 10s));
  }
}

// The reply text of /api/notes/plain?size={size}, handed to `add` in slices.
template <class Add>
void make_plain_notes_reply_text(std::size_t size, Add add) {
  add(R"({"body":"{\"notes\":\")");
  const std::string slice(1u << 20, 'n');
  for (std::size_t left = size - 12; left > 0;) {
    const std::size_t taken = std::min(left, slice.size());
    add(std::string_view(slice).substr(0, taken));
    left -= taken;
  }
  add(R"(\"}","status":200})");
}

std::string expected_plain_notes_reply_digest(std::size_t size) {
  return sha256_of_made([&](auto add) { make_plain_notes_reply_text(size, add); });
}

// One reader's stalled connections keep what they may of their answers, but never so much of the
// process's room for temporary files that another reader's large answer finds none, however many
// connections the first opens: a reader holds at most half of the room no other reader holds.
TEST_F(ProxyRequestTest, AReaderHoldsNoMoreThanItsShareOfTheRoomForKeptAnswers) {
  const SmallFileSystem disk(SmallFileSystem::Kind::kDisk, 640u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const vemo::test::ScopedEnv tmpdir("TMPDIR", disk.path().string());
  constexpr std::size_t kConnections = 8;
  // Together more than the file system takes.
  const std::string stalled_path = "/api/notes/plain?size=5000000";
  constexpr std::size_t kLarge = 100'000'000;
  marker_ = test::fresh_marker("a fair share");

  auto stalled = std::make_unique<StalledReaders>(
      context_, kConnections, [&](std::uint64_t) { return stalled_path; }, false);
  for (Reader& reader : stalled->readers) {
    reader.context.answer_room = kept_answer_room(1u << 20);
    reader.context.answer_room->join_reader("device-a");
  }
  const auto answered = [&] {
    return std::ranges::count_if(lines(), [&](const std::string& line) {
      return line.starts_with("request: " + stalled_path + " -> ");
    });
  };
  // A round at a time, so that each connection fills what it may before it asks again.
  for (std::uint64_t id = 0; id < kRequestPermits; ++id) {
    stalled->start(id);
    ASSERT_TRUE(test::eventually([&] {
      return answered() == static_cast<std::ptrdiff_t>(kConnections * (id + 1));
    })) << answered()
        << " of the stalled connections' answers were read";
  }
  EXPECT_THAT(lines(), ::testing::Contains(::testing::StartsWith("request: " + stalled_path +
                                                                 " could not be kept (")))
      << "the stalled connections kept all they asked for";

  Reader other = reader_of(context_);
  other.context.answer_room->join_reader("device-b");
  ASSERT_TRUE(rt::block_on(
      proxy_request(other.context, subst("/api/notes/plain?size={}", kLarge), 1), 120s));
  EXPECT_EQ(other.channel->outcome(), expected_plain_notes_reply_digest(kLarge));
  EXPECT_GE(free_share(disk.path()), 1.0 / kTemporaryFreeShare);

  // Their connections end with their answers kept: all of it comes back.
  stalled.reset();
  EXPECT_TRUE(test::eventually([] { return TemporaryRoom::process()->taken() == 0; }, 30s));
  EXPECT_TRUE(
      test::eventually([&] { return vemo::test::unnamed_file_bytes(disk.path()) == 0; }, 30s));
}

TEST_F(ProxyRequestTest, AClosedSetOfPermitsEndsTheRequestWithoutAReply) {
  context_.request_permits->close();
  ASSERT_TRUE(rt::block_on(proxy_request(context_, "/api/books", 1), 30s));
  EXPECT_EQ(channel_->sent(), std::vector<std::string>());
  EXPECT_EQ(reader_.requests(), nlohmann::json::array());
}

}  // namespace
}  // namespace vemo::direct
