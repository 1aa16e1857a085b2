#pragma once
// The HTTP client: requests are awaitable and block no worker thread. TLS trusts the system's
// certificate store, or the file named by CURL_CA_BUNDLE or else SSL_CERT_FILE (and the folder
// named by SSL_CERT_DIR), as they were when the client was made; proxies come from the
// environment (http_proxy, https_proxy, no_proxy).
// Only http and https addresses are served, and only when they name their scheme (none is
// guessed); redirects are followed (at most 10 by default) as far as the request's schemes allow.
// A header whose name is not a token, or whose value holds a control character other than tab,
// makes the request fail before anything is sent: its bytes would end the header line.
//
// A copy of a client shares its settings. The requests of every client share one cache of
// connections: a server that keeps its connections gets the next requests on them (up to 64
// are kept idle). Errors are short lower-case texts ending in the transport's own description,
// e.g. "timed out: Operation timed out after ...". Every error is the client's own: a status
// outside 200-299 is no error. Aborting the awaiting task stops the transfer at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vemo::rt {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// Which addresses a request may go to, redirects included.
enum class HttpSchemes {
  http_or_https,
  https_only,
  // http only to a loopback address (127.0.0.0/8, ::1, localhost); a redirect must go to https.
  https_or_loopback_http,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order, after the client's defaults that they do not name
  std::string body;     // sent as it is (JSON text or bytes) when not empty or when POST/PUT/PATCH
  std::optional<std::chrono::milliseconds> timeout;  // whole request; replaces the client's
  // Done once the final response's status and headers are in: its body is never read, so a
  // slow or endless body neither delays nor fails the request.
  bool status_only = false;
  // Replaces the client's max_redirects for this request; 0 answers a redirect as it is.
  std::optional<int> max_redirects;
  HttpSchemes schemes = HttpSchemes::http_or_https;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in the order received
  std::string body;     // empty for a streamed request
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> timeout;  // whole request, for every request
  HttpHeaders default_headers;                       // e.g. User-Agent
  int max_redirects = 10;                            // 0: a redirect is answered as it is
};

// Receives the final response's body piece by piece, with its status and its expected length
// (from Content-Length) when known. Runs on a worker thread, so it must not block; returning
// false stops the transfer, which then fails with "stopped: ...".
using HttpBodySink =
    std::function<bool(int status, std::string_view piece, std::optional<std::uint64_t> total)>;

// The body of a response opened with HttpClient::open, read at its reader's pace: the transfer
// waits while `window` bytes wait to be read, so an answer of any size costs about that much
// (and the transport's own buffer of 16 KiB) however slowly it is read.
class HttpBodyReader {
 public:
  HttpBodyReader(HttpBodyReader&& other) noexcept;
  HttpBodyReader& operator=(HttpBodyReader&& other) noexcept;
  // Ends a transfer still going at once; its connection is closed, never kept for another request.
  ~HttpBodyReader();

  // The final response's status and headers (its body is empty).
  const HttpResponse& response() const;
  // The body's length as the response announced it (Content-Length), when it did.
  std::optional<std::uint64_t> length() const;
  // The body's bytes that came since the last read, waiting for some when none did; empty once
  // the body has ended. Fails when the transfer did (a body cut short of its announced length
  // among them), or when the server sent nothing for the request's time-out while this waited.
  Task<Result<std::string>> read();

  struct State;

 private:
  friend class HttpClient;
  explicit HttpBodyReader(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  static Result<HttpClient> make(HttpClientOptions options = {});

  Task<Result<HttpResponse>> send(HttpRequest request) const;
  // The body goes to the sink instead of the response.
  Task<Result<HttpResponse>> send_streamed(HttpRequest request, HttpBodySink sink) const;

  // The body read up to `max_body` bytes: a longer one stops the transfer and the answer is
  // `too_long` (with a failed response).
  struct Limited {
    Result<HttpResponse> response;
    bool too_long = false;
  };
  Task<Limited> send_limited(HttpRequest request, std::size_t max_body) const;

  // Sends the request and gives its final response once its status and headers are in, with its
  // body to read. The time-out (the request's, else the client's) bounds the server's silence:
  // the wait for the response and each wait in read(), never the time a slow reader takes.
  // Aborting the awaiting task ends the transfer. `status_only` does not apply.
  Task<Result<HttpBodyReader>> open(HttpRequest request, std::size_t window) const;

  Task<Result<HttpResponse>> get(std::string url, HttpHeaders headers = {},
                                 std::optional<std::chrono::milliseconds> timeout = {}) const;
  Task<Result<HttpResponse>> post(std::string url, std::string body, HttpHeaders headers = {},
                                  std::optional<std::chrono::milliseconds> timeout = {}) const;

  const HttpClientOptions& options() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<const Shared> shared);
  std::shared_ptr<const Shared> shared_;
};

}  // namespace vemo::rt
