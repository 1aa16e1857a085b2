// The HTTP client against stand-in servers on loopback.

#include "runtime/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using vemo::Result;
using vemo::rt::block_on;
using vemo::rt::Clock;
using vemo::rt::HttpClient;
using vemo::rt::HttpClientOptions;
using vemo::rt::HttpHeader;
using vemo::rt::HttpHeaders;
using vemo::rt::HttpRequest;
using vemo::rt::HttpResponse;
using vemo::rt::Task;

namespace {

// Throws on a failed make, so a setup failure errors the test instead of every check meeting an
// empty Result.
HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::make(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

// One request driven from the test thread, with a generous outer bound.
Result<HttpResponse> fetch(const HttpClient& client, HttpRequest request) {
  // block_on gives an empty optional when 30 s pass first; that is folded into the Result's error,
  // so callers see one failure path.
  auto result = block_on(client.send(std::move(request)), 30s);
  if (!result) return vemo::fail("the test's own deadline passed");
  return *result;
}

Result<HttpResponse> fetch(const HttpClient& client, const std::string& url) {
  return fetch(client, HttpRequest("GET", url));
}

std::vector<std::pair<std::string, std::string>> echoed_headers(const HttpResponse& response) {
  std::vector<std::pair<std::string, std::string>> out;
  // Kept whole: a range over a part of a temporary would dangle.
  const auto echoed = nlohmann::json::parse(response.body);
  for (const auto& h : echoed["headers"])
    out.emplace_back(h[0], h[1]);
  return out;
}

// The stand-in echoes bodies as latin-1 text: one code point per byte, here in UTF-8.
std::string latin1_bytes(const std::string& utf8) {
  // Reverses the echo's encoding: a byte above 0x7F came back as two UTF-8 bytes whose low 5 and 6
  // bits hold it. Example: 0xE9 arrives as 0xC3 0xA9, and ((0xC3 & 0x1f) << 6) | (0xA9 & 0x3f) =
  // 0xE9. Longer sequences cannot occur, since every code point stays below 0x100.
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      const auto next = static_cast<unsigned char>(utf8[++i]);
      bytes += static_cast<char>(((c & 0x1f) << 6) | (next & 0x3f));
    }
  }
  return bytes;
}

// Started on first use inside a test, so a stand-in that cannot start fails that test.
class HttpClientTest : public testing::Test {
 protected:
  static void TearDownTestSuite() { server_.reset(); }
  // Started lazily and then reused by every later test of the suite, on the same port.
  static const vemo::test::StandInServer& server() {
    if (!server_)
      server_ = std::make_unique<vemo::test::StandInServer>("http_stand_in.py",
                                                            std::vector<std::string>{});
    return *server_;
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server().port()) + path;
  }
  static inline std::unique_ptr<vemo::test::StandInServer> server_;
};

TEST_F(HttpClientTest, StatusAndBodyComeBackAsTheServerSentThem) {
  const auto client = make_client();
  for (const int status : {200, 201, 204, 301, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    // A status outside 200-299 is an answer, not an error; redirects without Location stay.
    auto response = fetch(client, url("/status/" + std::to_string(status)));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, status == 204 ? "" : "status " + std::to_string(status));
    EXPECT_EQ(response->header("content-type"), "text/plain");
  }
}

TEST_F(HttpClientTest, RequestHeadersGoInOrderAfterTheDefaultsTheyDoNotName) {
  HttpClientOptions options;
  // X-Default is named by both the client and the request; the request's value replaces the
  // default and takes the request's place in the order.
  options.default_headers = {{"User-Agent", "VemoOne"}, {"X-Default", "d"}};
  const auto client = make_client(options);
  auto response = fetch(client, HttpRequest("GET", url("/echo"),
                                            {{"Authorization", "Bearer abc"},
                                             {"Accept", "application/json"},
                                             {"X-Default", "mine"},
                                             {"Cookie", "vemo_token=0f"}}));
  ASSERT_TRUE(response) << response.error();
  const auto headers = echoed_headers(*response);
  using Pair = std::pair<std::string, std::string>;
  // Only a superset check, since the transport may add headers of its own such as Host, which the
  // subset check below allows.
  EXPECT_THAT(headers, testing::IsSupersetOf(
                           {Pair{"User-Agent", "VemoOne"}, Pair{"Cookie", "vemo_token=0f"}}));
  EXPECT_THAT(headers, testing::Not(testing::Contains(Pair{"X-Default", "d"})));
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name);
  EXPECT_THAT(names, testing::IsSubsetOf(
                         {"Host", "User-Agent", "Authorization", "Accept", "X-Default", "Cookie"}));
  // Index of a name's first occurrence; a missing name gives names.size(), which fails the
  // ordering checks below.
  const auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Defaults come first, then the request's headers in the order given.
  EXPECT_LT(position("User-Agent"), position("Authorization"));
  EXPECT_LT(position("Authorization"), position("Accept"));
  EXPECT_LT(position("Accept"), position("X-Default"));
  EXPECT_LT(position("X-Default"), position("Cookie"));
  // Answer headers are found whatever their letter case.
  EXPECT_EQ(response->header("x-stand-in"), "echo");
  EXPECT_EQ(response->header("X-STAND-IN"), "echo");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
}

TEST_F(HttpClientTest, NoUserAgentUnlessOneIsAsked) {
  auto response = fetch(make_client(), url("/echo"));
  ASSERT_TRUE(response) << response.error();
  for (const auto& [name, value] : echoed_headers(*response))
    EXPECT_NE(name, "User-Agent");
}

TEST_F(HttpClientTest, BodiesAndMethodsReachTheServerUnchanged) {
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::optional<std::string> content_type;
  };
  // The length argument keeps the leading NUL byte, where a constructor from a C string would
  // stop.
  const std::string bytes("\x00\x01\xff binary", 10);
  const Case cases[] = {
      {"POST",
       R"({"from":"mac","type":"answer"})",
       {{"Content-Type", "application/json"}},
       "application/json"},
      {"POST", bytes, {}, std::nullopt},  // no form type slipped in
      {"POST", "", {}, std::nullopt},
      {"PUT", "put body", {{"Content-Type", "text/plain"}}, "text/plain"},
      {"DELETE", "", {}, std::nullopt},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto response = fetch(client, HttpRequest(c.method, url("/echo"), c.headers, c.body));
    ASSERT_TRUE(response) << response.error();
    const auto echoed = nlohmann::json::parse(response->body);
    EXPECT_EQ(echoed["method"], c.method);
    // The echo gives each body byte back as one code point, so latin1_bytes recovers the bytes
    // sent.
    EXPECT_EQ(latin1_bytes(echoed["body"]), c.body);
    std::optional<std::string> content_type;
    for (const auto& [name, value] : echoed_headers(*response)) {
      if (name == "Content-Type") content_type = value;
      // No Expect header may go out, so a body is sent without first waiting for a 100-continue.
      EXPECT_NE(name, "Expect");
    }
    EXPECT_EQ(content_type, c.content_type);
  }
}

TEST_F(HttpClientTest, BinaryBodiesTravelByteForByte) {
  std::string bytes;
  // Every byte value once, NUL and bytes above 0x7F included.
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  auto response = fetch(make_client(), HttpRequest("POST", url("/echo"), {}, bytes));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(latin1_bytes(nlohmann::json::parse(response->body)["body"]), bytes);
}

TEST_F(HttpClientTest, APerRequestTimeOutEndsARequestThatIsNeverAnswered) {
  const auto client = make_client();
  const auto before = Clock::now();
  // The fifth HttpRequest argument is that request's own time-out.
  auto response = fetch(client, HttpRequest("GET", url("/hang"), {}, {}, 300ms));
  const auto waited = Clock::now() - before;
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), testing::StartsWith("timed out: "));
  // The client itself has no time-out, so the request's own one is what ended it.
  EXPECT_GE(waited, 300ms);
}

TEST_F(HttpClientTest, TheClientTimeOutAppliesUnlessARequestNamesItsOwn) {
  HttpClientOptions options;
  options.timeout = 300ms;
  const auto client = make_client(options);
  // The client's 300 ms applies to a request that names no time-out of its own.
  auto hung = fetch(client, url("/hang"));
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error(), testing::StartsWith("timed out: "));

  auto slow = fetch(client, HttpRequest("GET", url("/slow?ms=600"), {}, {}, 5s));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, "late");
}

TEST_F(HttpClientTest, ManyConcurrentRequestsAllComeBack) {
  HttpClientOptions options;
  options.timeout = 20s;
  const auto client = make_client(options);
  constexpr int kCount = 60;
  auto results = block_on(
      [&]() -> Task<std::vector<int>> {
        // Each spawned task gets its own copy of client and target, since target is local to one
        // loop turn and the task runs after it.
        std::vector<vemo::rt::JoinHandle<int>> tasks;
        for (int i = 0; i < kCount; ++i) {
          // Half by name, which goes through the resolver, half by address.
          const std::string host = i % 2 ? "localhost" : "127.0.0.1";
          const std::string target = "http://" + host + ":" + std::to_string(server().port()) +
                                     "/bytes?size=" + std::to_string(1000 + i);
          tasks.push_back(vemo::rt::spawn([client, target]() -> Task<int> {
            auto response = co_await client.get(target);
            // -1 marks a failed or non-200 answer; -2 below marks a join without a value, so the
            // two failures can be told apart.
            co_return response && response->status == 200 ? static_cast<int>(response->body.size())
                                                          : -1;
          }));
        }
        std::vector<int> sizes;
        for (auto& t : tasks)
          sizes.push_back((co_await t.join()).value_or(-2));
        co_return sizes;
      }(),
      60s);
  ASSERT_TRUE(results);
  // Sizes come back in spawn order, each 1000 + i, so an answer delivered to the wrong request
  // would show.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ((*results)[i], 1000 + i) << "request " << i;
}

// A server that keeps its connections gets new ones only when more requests run at once than
// ever before: every new connection is one more place for a burst to queue, or to lose its SYN.
TEST_F(HttpClientTest, RequestsGoOverTheConnectionsAServerKeptOpen) {
  // A server of its own: no connection of another test is in the cache for it.
  const vemo::test::StandInServer own("http_stand_in.py", {});
  const auto client = make_client();
  // The client port of each answer of `count` requests sent at once, each held `ms` by the server.
  const auto ports_of = [&](int count, int ms) {
    return block_on(
        [&]() -> Task<std::set<int>> {
          std::vector<vemo::rt::JoinHandle<int>> tasks;
          for (int i = 0; i < count; ++i) {
            const std::string target =
                "http://127.0.0.1:" + std::to_string(own.port()) + "/echo?ms=" + std::to_string(ms);
            tasks.push_back(vemo::rt::spawn([client, target]() -> Task<int> {
              auto response = co_await client.get(target);
              if (!response || response->status != 200) co_return -1;
              co_return nlohmann::json::parse(response->body)["port"].get<int>();
            }));
          }
          std::set<int> ports;
          for (auto& t : tasks)
            ports.insert((co_await t.join()).value_or(-2));
          co_return ports;
        }(),
        60s);
  };
  const auto first = ports_of(1, 0);
  ASSERT_TRUE(first);
  // A second request made after the first has ended must reuse its connection, giving the same
  // one-port set.
  EXPECT_EQ(ports_of(1, 0), first) << "a second request opened a connection of its own";

  // Bursts of the size one remote reader may run at once.
  constexpr int kBurst = 16;
  // Each answer is held 300 ms, so all 16 requests overlap and need 16 connections.
  const auto burst = ports_of(kBurst, 300);
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->size(), std::size_t{kBurst});
  for (int round = 0; round < 3; ++round) {
    const auto again = ports_of(kBurst, 300);
    ASSERT_TRUE(again);
    std::vector<int> opened;
    // A port in a later burst that is missing from the first burst means a new connection, though
    // 16 were already kept.
    std::ranges::set_difference(*again, *burst, std::back_inserter(opened));
    EXPECT_THAT(opened, testing::IsEmpty()) << "round " << round << ": new connections";
  }
}

TEST_F(HttpClientTest, AStreamedDownloadReportsEveryPieceAndTheTotal) {
  struct Case {
    std::string query;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"size=300000&chunk=16384", 300000},
      {"size=70000&chunk=1000&delay_ms=1&length=0", std::nullopt},
      {"size=0", 0},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string received;
    int pieces = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    // The sink gets the status, each piece and the announced total; returning true keeps the
    // transfer going.
    auto response =
        block_on(client.send_streamed(HttpRequest("GET", url("/bytes?" + c.query)),
                                      [&](int status, std::string_view piece, auto total) {
                                        EXPECT_EQ(status, 200);
                                        received.append(piece);
                                        totals.push_back(total);
                                        ++pieces;
                                        return true;
                                      }),
                 30s);
    ASSERT_TRUE(response && *response) << (response ? (*response).error() : "deadline");
    EXPECT_EQ((*response)->status, 200);
    // A streamed body goes only to the sink, so the response's own body stays empty.
    EXPECT_EQ((*response)->body, "");
    // substr(5) skips "size=" and stoul stops at the first "&", giving the byte count.
    const std::size_t size = std::stoul(c.query.substr(5));
    ASSERT_EQ(received.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(received[i]), i % 256) << "byte " << i;
    }
    if (size > 0) {
      // More than one call shows the body was passed on as it came, not gathered into one piece.
      EXPECT_GT(pieces, 1);
    }
    // Every call sees the same total: the announced length, or nullopt when none was sent.
    EXPECT_THAT(totals, testing::Each(c.total));
  }
}

// An opened body read slowly, a little at a time: it comes whole and in order, the transfer
// never runs more than a window (and the transport's one piece) ahead of its reader, and the
// time-out, far shorter than the whole read takes, never ends it.
TEST_F(HttpClientTest, AnOpenedBodyIsReadAtItsReadersPace) {
  // A 64 KiB window, and 16 KiB as the most the transport hands over at once.
  constexpr std::size_t kWindow = 64 << 10;
  constexpr std::size_t kTransportPiece = 16 << 10;
  struct Case {
    std::string query;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"size=2000000&chunk=65536", 2000000},
      {"size=300000&chunk=1000&length=0", std::nullopt},
      {"size=0", 0},
  };
  const auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto read = block_on(
        [&]() -> Task<Result<std::vector<std::string>>> {
          HttpRequest request("GET", url("/bytes?" + c.query));
          // Reads come 30 ms apart and each returns at most 80 KiB, so 2000000 bytes take at least
          // 25 reads, about 750 ms, well past this 300 ms time-out.
          request.timeout = 300ms;
          // The second argument is the window: how far the transfer may run ahead of the reader.
          auto opened = co_await client.open(std::move(request), kWindow);
          if (!opened) co_return vemo::fail(opened.error());
          EXPECT_EQ(opened->response().status, 200);
          EXPECT_EQ(opened->response().header("Content-Type"), "application/octet-stream");
          EXPECT_EQ(opened->length(), c.length);
          std::vector<std::string> reads;
          for (;;) {
            co_await vemo::rt::sleep_for(30ms);
            auto bytes = co_await opened->read();
            if (!bytes) co_return vemo::fail(bytes.error());
            // An empty read marks the end of the body; an error ends the whole read with that
            // error.
            if (bytes->empty()) co_return reads;
            reads.push_back(std::move(*bytes));
          }
        }(),
        120s);
    ASSERT_TRUE(read && *read) << (read ? read->error() : "deadline");
    std::string received;
    for (const std::string& bytes : **read) {
      EXPECT_LE(bytes.size(), kWindow + kTransportPiece) << "ran ahead of its reader";
      received += bytes;
    }
    const std::size_t size = std::stoul(c.query.substr(5));
    ASSERT_EQ(received.size(), size);
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(static_cast<unsigned char>(received[i]), i % 256) << "byte " << i;
  }
}

// What ends an opened body: a server that says nothing for the time-out, before its answer or
// in the middle of its body, and a body cut short of the length it announced.
TEST_F(HttpClientTest, AnOpenedBodyFailsWhenItsServerFallsSilentOrCutsItShort) {
  std::string first_300(300, '\0');
  for (std::size_t i = 0; i < first_300.size(); ++i)
    first_300[i] = static_cast<char>(i);
  struct Case {
    std::string path;
    std::string opened;  // the open's error, or the bytes read before the failure
    std::string failure;
  } cases[] = {
      {"/hang", "timed out: the server sent nothing for 300 ms", ""},
      {"/stall", "abc", "timed out: the server sent nothing for 300 ms"},
      {"/bytes?size=1000&chunk=100&cut=300", first_300, "could not read the response"},
  };
  const auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto outcome = block_on(
        [&]() -> Task<std::pair<std::string, std::string>> {
          HttpRequest request("GET", url(c.path));
          request.timeout = 300ms;
          // A 1 MiB window exceeds every body here, so only the server decides when each read
          // ends.
          auto opened = co_await client.open(std::move(request), 1 << 20);
          if (!opened) co_return std::pair(opened.error(), std::string());
          std::string received;
          for (;;) {
            auto bytes = co_await opened->read();
            if (!bytes) co_return std::pair(std::move(received), bytes.error());
            if (bytes->empty()) co_return std::pair(std::move(received), std::string("ended"));
            received += *bytes;
          }
        }(),
        30s);
    ASSERT_TRUE(outcome);
    // An empty failure means the open failed, and the open's error is compared whole.
    if (c.failure.empty()) {
      EXPECT_EQ(outcome->first, c.opened);
      continue;
    }
    EXPECT_EQ(outcome->first, c.opened);
    EXPECT_THAT(outcome->second, testing::StartsWith(c.failure));
  }
}

// Readers that stop reading leave their transfers waiting with their connections; nothing caps
// the connections, so another request to the same server still goes out at once.
TEST_F(HttpClientTest, ReadersThatStopReadingHoldUpNoOtherRequest) {
  const vemo::test::StandInServer own("http_stand_in.py", {});
  const std::string base = "http://127.0.0.1:" + std::to_string(own.port());
  const auto client = make_client();
  // Each of the 80 holds a 100000000-byte transfer that is never read, so it keeps its connection
  // while waiting.
  constexpr int kStopped = 80;
  std::vector<vemo::rt::HttpBodyReader> stopped;
  for (int i = 0; i < kStopped; ++i) {
    auto opened = block_on(
        client.open(HttpRequest("GET", base + "/bytes?size=100000000&chunk=65536"), 64 << 10), 30s);
    ASSERT_TRUE(opened && *opened) << i;
    // Moved into the vector so every reader stays alive until the fetch below has finished.
    stopped.push_back(std::move(**opened));
  }
  // Must succeed at once while all 80 stopped readers still hold their connections.
  const auto answer = fetch(client, HttpRequest("GET", base + "/echo"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
}

// This process's open TCP connections to `port` on loopback, from /proc/net/tcp.
std::size_t connections_to(int port) {
  // /proc/net/tcp lists IPv4 sockets one per line, addresses as hex ip:port and the state as a hex
  // code.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The port after the colon is hex, so it is parsed in base 16.
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    // Matching the remote port counts the sockets that connect to the server, not the server's
    // accepted ones, whose local port is the server's.
    if (remote_port == port && state == "01") ++count;  // established
  }
  return count;
}

// A reader that goes before its body has ended takes its transfer and its connection with it:
// the rest of that body would otherwise be read as the next answer's, and the server would go on
// writing it.
TEST_F(HttpClientTest, AReaderThatGoesEarlyClosesItsConnection) {
  const vemo::test::StandInServer own("http_stand_in.py", {});
  const std::string base = "http://127.0.0.1:" + std::to_string(own.port());
  const auto client = make_client();
  std::string port;
  {
    auto opened = block_on(
        client.open(HttpRequest("GET", base + "/bytes?size=100000000&chunk=65536"), 64 << 10), 30s);
    ASSERT_TRUE(opened && *opened);
    // X-Client-Port names the connection this answer came over, for comparison with the next
    // request's.
    port = (*opened)->response().header("X-Client-Port").value_or("");
    // One read, so the transfer is in mid-body when the reader goes at the end of this block.
    ASSERT_TRUE(block_on((*opened)->read(), 30s));
    // One connection is open while the reader lives.
    EXPECT_EQ(connections_to(own.port()), 1u);
  }
  // The close may take effect a little later, so the count is polled for up to a second.
  const auto deadline = Clock::now() + 1s;
  while (connections_to(own.port()) > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connections_to(own.port()), 0u) << "the abandoned connection was kept";
  const auto answer = fetch(client, HttpRequest("GET", base + "/echo"));
  ASSERT_TRUE(answer) << answer.error();
  // A different client port shows that the next request got a fresh connection.
  EXPECT_NE(std::to_string(nlohmann::json::parse(answer->body)["port"].get<int>()), port)
      << "the next request went over the abandoned connection";
}

TEST_F(HttpClientTest, ASinkThatSaysNoStopsTheDownload) {
  std::size_t received = 0;
  auto response =
      block_on(make_client().send_streamed(
                   HttpRequest("GET", url("/bytes?size=1000000&chunk=10000&delay_ms=5")),
                   [&](int, std::string_view piece, auto) {
                     received += piece.size();
                     // The sink says no once at least 50000 bytes have arrived, far short of the
                     // 1000000 sent.
                     return received < 50000;
                   }),
               30s);
  ASSERT_TRUE(response);
  ASSERT_FALSE(*response);
  EXPECT_THAT(response->error(), testing::StartsWith("stopped: "));
  EXPECT_LT(received, 1000000u);
}

TEST_F(HttpClientTest, ALimitedBodyEndsTheTransferOnceItPassesTheLimit) {
  const auto client = make_client();
  struct Case {
    std::string path;
    bool too_long;
  };
  // The limit is inclusive: exactly 100000 bytes passes, one more is too long, with or without a
  // Content-Length.
  const Case cases[] = {
      {"/bytes?size=100000&chunk=4096", false},
      {"/bytes?size=100001&chunk=4096", true},
      // Without a length the limit still holds; an endless body would never end otherwise.
      {"/bytes?size=100001&chunk=4096&length=0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto limited = block_on(client.send_limited(HttpRequest("GET", url(c.path)), 100'000), 30s);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->too_long, c.too_long);
    if (c.too_long) {
      // A too-long body yields no response, only the flag.
      EXPECT_FALSE(limited->response);
    } else {
      ASSERT_TRUE(limited->response) << limited->response.error();
      EXPECT_EQ(limited->response->body.size(), 100'000u);
    }
  }
}

TEST_F(HttpClientTest, AbortingTheTaskStopsTheRequestAtOnce) {
  const auto client = make_client();
  // The client is copied into the task, which runs on its own after spawn.
  auto task = vemo::rt::spawn([client]() -> Task<bool> {
    auto response = co_await client.get(url("/hang"));
    co_return response.has_value();
  });
  std::this_thread::sleep_for(200ms);
  // After the abort, the outer optional is set because the join ended in time, and the inner one
  // is empty because the task never returned a value.
  task.abort();
  // The client has no time-out and the server never answers: only the abort can end the task
  // within the test's bound.
  EXPECT_EQ(block_on(task.join(), 30s), std::optional<std::optional<bool>>(std::optional<bool>()));
  // The client still serves.
  auto after = fetch(client, url("/status/200"));
  ASSERT_TRUE(after) << after.error();
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheLastAnswerCounts) {
  // The redirect is followed, and the final answer is 201 with no Location.
  auto followed = fetch(make_client(), url("/redirect?to=/status/201"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 201);
  EXPECT_EQ(followed->body, "status 201");
  EXPECT_EQ(followed->header("Location"), std::nullopt);

  HttpClientOptions no_redirects;
  // With no redirects allowed, the 302 itself is the answer.
  no_redirects.max_redirects = 0;
  auto kept = fetch(make_client(no_redirects), url("/redirect?to=/status/201"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/status/201");

  // One request may refuse to follow while the client's other requests still do.
  HttpRequest unfollowed("GET", url("/redirect?to=/status/201"));
  // A per-request max_redirects overrides the client's setting for this request alone.
  unfollowed.max_redirects = 0;
  auto answered = fetch(make_client(), std::move(unfollowed));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 302);
  // "moving" is the redirect answer's own body, so the 302 came back whole.
  EXPECT_EQ(answered->body, "moving");
}

// Header texts often come from outside (a browser's token): a line end or NUL inside one would
// write headers, or a whole second request, of the sender's choosing.
TEST_F(HttpClientTest, AHeaderThatCouldEndItsLineIsNeverSent) {
  struct Case {
    const char* name;
    HttpHeader header;
  };
  const Case refused[] = {
      {"CR LF in a value", {"Authorization", "Bearer abc\r\nX-Injected: 1"}},
      {"a second request", {"Authorization", "Bearer a\r\n\r\nPOST /x HTTP/1.1\r\n\r\n"}},
      {"LF alone", {"Authorization", "Bearer abc\nX-Injected: 1"}},
      {"CR alone", {"Authorization", "Bearer abc\rX-Injected: 1"}},
      {"NUL", {"Authorization", std::string("Bearer abc\0def", 14)}},
      {"another control byte", {"Authorization", "Bearer \x01"}},
      {"DEL", {"Authorization", "Bearer \x7f"}},
      {"colon in a name", {"X-A:B", "1"}},
      {"space in a name", {"X A", "1"}},
      {"empty name", {"", "1"}},
  };
  const auto client = make_client();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto response = fetch(client, HttpRequest("GET", url("/echo"), {c.header}));
    // Each of these makes the request fail with a "bad request: " error instead of being answered.
    ASSERT_FALSE(response) << response->body;
    EXPECT_THAT(response.error(), testing::StartsWith("bad request: "));
  }
  // A client-wide header is held to the same rule.
  HttpClientOptions options;
  // A line end in a client-wide default header fails the same way.
  options.default_headers = {{"User-Agent", "VemoOne\r\nX-Injected: 1"}};
  auto by_default = fetch(make_client(options), url("/echo"));
  ASSERT_FALSE(by_default) << by_default->body;
  EXPECT_THAT(by_default.error(), testing::StartsWith("bad request: "));

  // Tab and bytes above 0x7F are header text.
  auto allowed = fetch(client, HttpRequest("GET", url("/echo"), {{"X-Text", "a\tb\xc3\xa9"}}));
  ASSERT_TRUE(allowed) << allowed.error();
  const auto echoed = echoed_headers(*allowed);
  const auto text =
      std::find_if(echoed.begin(), echoed.end(), [](const auto& h) { return h.first == "X-Text"; });
  ASSERT_NE(text, echoed.end());
  // The echo gives header bytes back as code points, so latin1_bytes recovers the bytes sent.
  EXPECT_EQ(latin1_bytes(text->second), "a\tb\xc3\xa9");
}

TEST_F(HttpClientTest, AStatusOnlyRequestEndsWithTheFinalHeadersNotTheBody) {
  const auto client = make_client();
  // The second path redirects to the first, its query percent-encoded, so status_only must hold
  // for the final answer after the redirect.
  for (const char* path : {"/stall?status=202", "/redirect?to=/stall%3Fstatus%3D202"}) {
    SCOPED_TRACE(path);
    HttpRequest request("POST", url(path), {}, "report", 10s);
    // status_only ends the request when the final headers arrive, so /stall's never-ending body is
    // not waited for.
    request.status_only = true;
    auto response = fetch(client, std::move(request));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 202);
    // The stall path announces 100 bytes it never finishes sending.
    EXPECT_EQ(response->header("Content-Length"), "100");
    EXPECT_EQ(response->body, "");
  }
  // The same body read in full never ends.
  auto whole = fetch(client, HttpRequest("GET", url("/stall?status=202"), {}, {}, 300ms));
  ASSERT_FALSE(whole);
  EXPECT_THAT(whole.error(), testing::StartsWith("timed out: "));
}

TEST(HttpClientErrors, FailuresAreShortTextsWithTheTransportsDescription) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  // Port 1 refuses the connection; every other entry fails before any connection is tried: empty
  // text, text that is no URL, another scheme, or no scheme at all.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "could not connect: "},
      {"", "bad address: "},
      {"not a url", "bad address: "},
      {"ftp://127.0.0.1/file", "bad address: "},
      {"file:///etc/passwd", "bad address: "},
      // No scheme is guessed: a bearer token must never go out over http by accident.
      {"127.0.0.1:1/userinfo", "bad address: "},
      {"localhost:1/userinfo", "bad address: "},
      {"//127.0.0.1:1/userinfo", "bad address: "},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = fetch(client, c.url);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), testing::StartsWith(c.prefix));
    // Something must follow the prefix: the transport's description of the cause.
    EXPECT_GT(response.error().size(), c.prefix.size());
  }
}

class HttpsTest : public testing::Test {
 protected:
  // The server goes first, then the folder that holds its certificate files.
  static void TearDownTestSuite() {
    server_.reset();
    folder_.reset();
  }
  static const vemo::test::StandInServer& server() {
    if (!server_) {
      folder_ = std::make_unique<vemo::test::TempDir>();
      server_ = std::make_unique<vemo::test::StandInServer>(
          "http_stand_in.py", std::vector<std::string>{"--tls", folder_->path().string()});
    }
    return *server_;
  }
  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(server().port()) + path;
  }
  static std::string authority() {
    // Starts the server if it is not yet running, so ca.pem exists before its path is used.
    server();
    return (folder_->path() / "ca.pem").string();
  }
  static inline std::unique_ptr<vemo::test::TempDir> folder_;
  static inline std::unique_ptr<vemo::test::StandInServer> server_;
};

TEST_F(HttpsTest, TheTestAuthorityIsTrustedThroughEitherVariable) {
  // The first variable set wins.
  const std::optional<std::string> system = "/etc/ssl/certs/ca-certificates.crt";
  // The first case puts the test authority in CURL_CA_BUNDLE and a system bundle in SSL_CERT_FILE,
  // so success shows CURL_CA_BUNDLE was used; the second leaves CURL_CA_BUNDLE unset and relies on
  // SSL_CERT_FILE.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {authority(), system},
      {std::nullopt, authority()},
  };
  for (const auto& [bundle, file] : cases) {
    SCOPED_TRACE(bundle ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE");
    vemo::test::ScopedEnv first("CURL_CA_BUNDLE", bundle);
    vemo::test::ScopedEnv second("SSL_CERT_FILE", file);
    // A new client for each case, built while that case's variables are set.
    const auto client = make_client();
    // Both the address and the name must pass certificate checks.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto response = fetch(client, url(host, "/status/200"));
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body, "status 200");
    }
  }
}

TEST_F(HttpsTest, AServerOutsideTheTrustedStoreIsRefused) {
  vemo::test::ScopedEnv first("CURL_CA_BUNDLE", std::nullopt);
  vemo::test::ScopedEnv second("SSL_CERT_FILE", std::nullopt);
  auto response = fetch(make_client(), url("127.0.0.1", "/status/200"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), testing::StartsWith("tls failed: "));
}

// A request that carries a secret, or fetches what the user will be offered, stays on https
// (and on plain http only to the tests' stand-ins on loopback), redirects included.
TEST_F(HttpsTest, RequestsKeptOnHttpsNeverLeaveIt) {
  vemo::test::ScopedEnv trusted("CURL_CA_BUNDLE", authority());
  const vemo::test::StandInServer plain("http_stand_in.py", {});
  const std::string http_ok = "http://127.0.0.1:" + std::to_string(plain.port()) + "/status/200";
  const std::string to_http =
      url("127.0.0.1", "/redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(plain.port()) +
                           "%2Fstatus%2F200");
  using enum vemo::rt::HttpSchemes;
  struct Case {
    std::string url;
    vemo::rt::HttpSchemes schemes;
    std::string outcome;  // "status 200", or the start of the error
  };
  const Case cases[] = {
      {url("127.0.0.1", "/status/200"), https_only, "status 200"},
      {url("127.0.0.1", "/redirect?to=/status/200"), https_only, "status 200"},
      {http_ok, https_only, "bad address: "},
      {to_http, https_only, "bad address: "},
      {http_ok, https_or_loopback_http, "status 200"},
      {"http://localhost:" + std::to_string(plain.port()) + "/status/200", https_or_loopback_http,
       "status 200"},
      {"http://[::1]:1/", https_or_loopback_http, "could not connect: "},
      {"http://192.0.2.1:1/", https_or_loopback_http, "bad address: "},
      {"http://127.0.0.1.example/", https_or_loopback_http, "bad address: "},
      {to_http, https_or_loopback_http, "bad address: "},
      {to_http, http_or_https, "status 200"},
  };
  const auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request("GET", c.url);
    request.schemes = c.schemes;
    auto response = fetch(client, std::move(request));
    // Success cases compare the body; the others must fail with an error starting with the given
    // text.
    if (c.outcome == "status 200") {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body, "status 200");
    } else {
      ASSERT_FALSE(response) << response->body;
      EXPECT_THAT(response.error(), testing::StartsWith(c.outcome));
    }
  }
}

}  // namespace
