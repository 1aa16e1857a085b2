// Requests per second of the HTTP client against a minimal keep-alive server in this process.

#include <benchmark/benchmark.h>

#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "runtime/http_client.hpp"

using vemo::rt::Task;

namespace {

// Answers every request on a connection with the same small body, on a thread of its own, so the
// figure is the client's and not a scripted server's.
class FixedServer {
 public:
  FixedServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixedServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void serve() {
      auto self = shared_from_this();
      asio::async_read_until(socket, buffer, "\r\n\r\n", [self](std::error_code ec, std::size_t n) {
        if (ec) return;
        self->buffer.consume(n);
        static constexpr char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
            "{\"ok\":true}";
        asio::async_write(self->socket, asio::buffer(reply, sizeof reply - 1),
                          [self](std::error_code ec, std::size_t) {
                            if (!ec) self->serve();
                          });
      });
    }
    asio::ip::tcp::socket socket;
    asio::streambuf buffer;
  };

  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (!ec) std::make_shared<Connection>(std::move(socket))->serve();
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// `concurrency` tasks each send requests one after another over the shared client.
void RequestsPerSecond(benchmark::State& state) {
  static FixedServer server;
  const auto client = *vemo::rt::HttpClient::make();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/direct";
  const int concurrency = static_cast<int>(state.range(0));
  const int per_task = 50;
  // Built outside the coroutines: GCC 12 rejects braced string lists inside one.
  const vemo::rt::HttpHeaders cookie = {{"Cookie", "vemo_token=bench"}};
  for (auto _ : state) {
    auto failed = vemo::rt::block_on([&]() -> Task<int> {
      std::vector<vemo::rt::JoinHandle<int>> tasks;
      for (int t = 0; t < concurrency; ++t) {
        tasks.push_back(vemo::rt::spawn([&]() -> Task<int> {
          int failures = 0;
          for (int i = 0; i < per_task; ++i) {
            auto response = co_await client.get(url, cookie);
            if (!response || response->status != 200) ++failures;
          }
          co_return failures;
        }));
      }
      int failures = 0;
      for (auto& t : tasks)
        failures += (co_await t.join()).value_or(per_task);
      co_return failures;
    }());
    if (!failed || *failed) state.SkipWithError("requests failed");
  }
  state.SetItemsProcessed(state.iterations() * concurrency * per_task);
}
BENCHMARK(RequestsPerSecond)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
