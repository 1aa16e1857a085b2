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
  // Told the final response's status once its headers are in, before any of its body (on a
  // worker thread, so it must not block): an answer whose body then fails still shows it came.
  std::function<void(int status)> on_status;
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
