// The introduction at /api/direct and the readability check, against a scripted stand-in.

#include "direct/introduction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "direct_test_support.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

using test::AccountServer;
using test::DirectHome;
using test::fresh_marker;
using test::run;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The body of a reader that shares: both flags are the JSON literal true and each text is a
// non-empty string. Most cases below change or drop a single key of it.
const nlohmann::json kShared = {
    {"available", true}, {"sharing", true},       {"accounts", "http://accounts.test"},
    {"device", "d-1"},   {"token", "acct-token"}, {"name", "Anna's Mac"}};

// Returns base with each key of changes set over it, skipping discarded values. Since base is
// taken by value, kShared itself is never altered.
nlohmann::json with(nlohmann::json base, const nlohmann::json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_discarded()) continue;
    base[key] = value;
  }
  return base;
}
// A copy of base without key. Erasing a key that is absent leaves the copy as it was.
nlohmann::json without(nlohmann::json base, const std::string& key) {
  base.erase(key);
  return base;
}

// Each case routes one reply, runs one introduction and checks both whether it succeeded and the
// status lines it wrote. A 404 and a body that is not JSON read alike as no answer. A flag that is
// not the JSON literal true reads as false. An empty device says the Mac is not available. A
// missing or mistyped text fails without any line.
TEST(Introduction, EachReplyAndItsStatusLine) {
  DirectHome home;
  AccountServer reader;  // its scripted routes stand in for the reading server's /api/direct

  const struct {
    const char* name;
    nlohmann::json reply;
    bool introduced;
    std::vector<std::string> lines;
  } cases[] = {
      {"404",
       {{"status", 404}, {"body", "no"}},
       false,
       {"ready: the reader did not answer /api/direct"}},
      {"not JSON",
       {{"body", "available=true"}},
       false,
       {"ready: the reader did not answer /api/direct"}},
      {"sharing off",
       {{"body", with(kShared, {{"sharing", false}})}},
       false,
       {"ready: available=true sharing=false"}},
      {"no available",
       {{"body", without(kShared, "available")}},
       false,
       {"ready: available=false sharing=true"}},
      // Only the JSON literal counts.
      {"true as a string",
       {{"body", with(kShared, {{"available", "true"}, {"sharing", 1}})}},
       false,
       {"ready: available=false sharing=false"}},
      {"not an object",
       {{"body", nlohmann::json::array({true, true})}},
       false,
       {"ready: available=false sharing=false"}},
      {"empty device",
       {{"body", with(kShared, {{"device", ""}})}},
       false,
       {"ready: the reader says this Mac is not available"}},
      // A missing or mistyped text ends the introduction without a line.
      {"no token", {{"body", without(kShared, "token")}}, false, {}},
      {"token a number", {{"body", with(kShared, {{"token", 7}})}}, false, {}},
      {"accounts null", {{"body", with(kShared, {{"accounts", nullptr}})}}, false, {}},
      {"shared", {{"body", kShared}}, true, {"ready: device d-1"}},
  };
  // The home keeps every line of the test, so a fresh marker per case lets messages_after see only
  // that case's lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader.route("/api/direct", c.reply);
    const std::string marker = fresh_marker(c.name);
    // Trailing slashes of the base address are dropped before the route is added.
    auto introduction = run(introduce_from_reader(reader.url() + "//", "srv-token"));
    EXPECT_EQ(introduction.has_value(), c.introduced);
    EXPECT_EQ(home.messages_after(marker), c.lines);
  }

  // Every case asked exactly once, successful or not, so the reader recorded one request per case.
  // The doubled slash given as the base still yields the bare path checked below.
  const auto requests = reader.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) {
    EXPECT_EQ(request["path"], "/api/direct");
    EXPECT_THAT(request["headers"],
                ::testing::Contains(nlohmann::json::array({"Cookie", "vemo_token=srv-token"})));
    // Each header is a [name, value] pair, so header[0] is its name.
    for (const auto& header : request["headers"])
      EXPECT_NE(header[0], "User-Agent");
  }
}

// The reader_url is kept as it was passed, trailing slash and all, while only the request path
// drops it. The reader token is the one given to the call, and an unknown key such as "extra" does
// not stop the introduction.
TEST(Introduction, CarriesTheRepliesTextsAndItsOwnCaches) {
  DirectHome home;
  AccountServer reader;
  reader.route("/api/direct", {{"body", with(kShared, {{"extra", 1}})}});
  auto first = run(introduce_from_reader(reader.url() + "/", "srv-token"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->accounts, "http://accounts.test");
  EXPECT_EQ(first->device, "d-1");
  EXPECT_EQ(first->reader_url, reader.url() + "/");
  EXPECT_EQ(first->token, "acct-token");
  EXPECT_EQ(first->reader_token, "srv-token");
  EXPECT_EQ(first->name, "Anna's Mac");

  // A copy shares the caches; a new introduction starts with empty ones.
  Introduction copy = *first;
  // The caches are reached through a pointer, so a value set through the copy shows in the
  // original.
  copy.userinfo_endpoint->value = "http://accounts.test/userinfo";
  EXPECT_EQ(first->userinfo_endpoint->value, "http://accounts.test/userinfo");
  // A null or numeric name still introduces, with an empty name, unlike a mistyped token or
  // accounts. Each new introduction starts with empty caches even after the earlier one's endpoint
  // was filled.
  for (const nlohmann::json& name : {nlohmann::json(nullptr), nlohmann::json(3)}) {
    reader.route("/api/direct", {{"body", with(kShared, {{"name", name}})}});
    auto next = run(introduce_from_reader(reader.url(), "srv-token"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "");
    EXPECT_FALSE(next->userinfo_endpoint->value);
    EXPECT_FALSE(next->account_id->value);
  }
}

// A status line is written only when it differs from the last one written. For off, off, shared,
// off the second off is skipped, giving three lines, and the last off differs from "ready: device
// d-1" so it is written again.
TEST(Introduction, AnUnchangedStatusIsWrittenOnce) {
  DirectHome home;
  AccountServer reader;
  const std::string marker = fresh_marker("unchanged");
  const nlohmann::json off = {{"body", with(kShared, {{"sharing", false}})}};
  for (const auto& reply : {off, off, nlohmann::json{{"body", kShared}}, off}) {
    reader.route("/api/direct", reply);
    run(introduce_from_reader(reader.url(), "srv-token"));
  }
  EXPECT_THAT(home.messages_after(marker),
              ElementsAre("ready: available=true sharing=false", "ready: device d-1",
                          "ready: available=true sharing=false"));
}

// The hanging route never answers, so the call ends on its own limit, with a lower bound of 4.9 s
// and room up to 8 s for scheduling. It writes the same line as a 404.
TEST(Introduction, AReaderThatNeverAnswersTimesOutAfterFiveSeconds) {
  DirectHome home;
  AccountServer reader;
  reader.route("/api/direct", {{"hang", true}});
  const std::string marker = fresh_marker("hang");
  const auto start = rt::Clock::now();
  EXPECT_FALSE(run(introduce_from_reader(reader.url(), "srv-token")));
  const auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_THAT(home.messages_after(marker),
              ElementsAre("ready: the reader did not answer /api/direct"));
}

// The check uses the device of this introduction. It holds only for the same device string with
// sharing the literal true, and a 500 fails it even with the shared body. None of the checks
// writes a line.
TEST(ReaderIsReadable, HoldsOnlyForTheSameDeviceWhileShared) {
  DirectHome home;
  AccountServer reader;
  reader.route("/api/direct", {{"body", kShared}});
  auto introduction = run(introduce_from_reader(reader.url(), "srv-token"));
  ASSERT_TRUE(introduction);
  const std::string marker = fresh_marker("readable");

  const struct {
    const char* name;
    nlohmann::json reply;
    bool readable;
  } cases[] = {
      {"unchanged", {{"body", kShared}}, true},
      {"another device", {{"body", with(kShared, {{"device", "d-2"}})}}, false},
      {"sharing off", {{"body", with(kShared, {{"sharing", false}})}}, false},
      {"sharing as a string", {{"body", with(kShared, {{"sharing", "true"}})}}, false},
      {"device a number", {{"body", with(kShared, {{"device", 1}})}}, false},
      {"500", {{"status", 500}, {"body", kShared}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader.route("/api/direct", c.reply);
    EXPECT_EQ(run(reader_is_readable(*introduction)), c.readable);
  }
  EXPECT_THAT(home.messages_after(marker), IsEmpty());
}

}  // namespace
}  // namespace vemo::direct
