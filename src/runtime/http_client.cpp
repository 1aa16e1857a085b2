#include "runtime/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/url_host.hpp"
#include "runtime/http_engine.hpp"

namespace vemo::rt {

struct HttpClient::Shared {
  HttpClientOptions options;
  // Read once, when the client is made: worker threads then never touch the environment.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// One request in flight; lives in the awaiting task's frame until the transfer has ended.
struct Exchange {
  CURL* easy = nullptr;
  HttpRequest request;
  HttpBodySink sink;
  HttpResponse response;
  CURLU* url = nullptr;  // the address as checked is the address fetched
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  bool follows_redirects = false;
  bool status_in = false;  // a status-only request has what it asked for
  bool stopped = false;
  std::exception_ptr sink_failure;          // thrown in a callback; rethrown to the awaiting task
  HttpBodyReader::State* reader = nullptr;  // an opened response's, which holds this exchange

  ~Exchange() {
    curl_slist_free_all(headers);
    curl_url_cleanup(url);
  }

  void add_header(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers, line.c_str())) headers = grown;
  }
};

}  // namespace

// An opened response's body between the transfer, which adds to it on the engine's strand, and
// its reader.
struct HttpBodyReader::State {
  Exchange x;
  std::size_t window = 0;
  std::optional<std::chrono::milliseconds> silence;  // the longest wait for the server
  std::uint64_t transfer = 0;

  std::mutex mutex;  // guards what follows
  bool head_in = false;
  HttpResponse head;  // set once, before the reader sees it
  std::optional<std::uint64_t> length;
  std::string body;  // arrived and not read yet
  bool paused = false;
  std::optional<Result<void>> ended;  // how the transfer ended
  std::optional<Sender<bool>> wake;   // the reader waiting now

  void wake_reader() {
    if (wake) wake->send(true);
    wake.reset();
  }
};

namespace {

// Whether the response whose headers just ended is the one the transfer ends with: not an
// interim answer, nor a redirect the transport goes on to follow.
bool is_final_response(const Exchange& x) {
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return false;
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return !(redirect && x.follows_redirects && x.response.header("Location"));
}

// The headers are copied: the transport may still add a chunked body's trailers to its own.
void head_arrived(Exchange& x) {
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpBodyReader::State& state = *x.reader;
  std::lock_guard lock(state.mutex);
  state.head_in = true;
  state.head.status = static_cast<int>(status);
  state.head.headers = x.response.headers;
  if (length >= 0) state.length = static_cast<std::uint64_t>(length);
  state.wake_reader();
}

// A full window pauses the transfer: the transport keeps the piece and hands it on again once
// the reader has taken what waits.
size_t body_arrived(HttpBodyReader::State& state, std::string_view piece) {
  std::lock_guard lock(state.mutex);
  if (state.body.size() >= state.window) {
    state.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  state.body.append(piece);
  state.wake_reader();
  return piece.size();
}

// In both callbacks no exception may cross back into the transport: one is kept for the
// awaiting task, and the short count makes the transport end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  try {
    if (x.reader && trim(line).empty() && is_final_response(x)) head_arrived(x);
    if (x.request.status_only && trim(line).empty() && is_final_response(x)) {
      // The short count ends the transfer before any of the body is read.
      x.status_in = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or an interim answer): only the last one counts.
      x.response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      x.response.headers.push_back(HttpHeader{std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1)))});
    }
  } catch (...) {
    x.sink_failure = std::current_exception();
    return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view piece(data, size * count);
  if (x.reader) {
    try {
      return body_arrived(*x.reader, piece);
    } catch (...) {
      return 0;  // the transfer then fails
    }
  }
  if (!x.sink) {
    try {
      x.response.body.append(piece);
    } catch (...) {
      x.sink_failure = std::current_exception();
      return 0;
    }
    return piece.size();
  }
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const auto total = length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt;
  try {
    if (x.sink(static_cast<int>(status), piece, total)) return piece.size();
    x.stopped = true;
  } catch (...) {
    x.sink_failure = std::current_exception();
  }
  return 0;
}

// RFC 9110's token characters.
bool is_token(std::string_view name) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_ascii_alphanumeric(c) && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<void> check_header(const HttpHeader& header) {
  if (!is_token(header.name)) return fail("bad request: a header name is not a token");
  for (const char c : header.value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      return fail(subst("bad request: the value of {} holds a control character", header.name));
    }
  }
  return {};
}

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The address parsed as the transport will fetch it, without guessing a scheme it does not name.
Result<CURLU*> parse_address(const std::string& address, HttpSchemes schemes) {
  if (address.find('\0') != std::string::npos) return fail("bad address: it holds a NUL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("request failed: the transport could not parse an address");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(subst("bad address: {}", curl_url_strerror(rc)));
  }
  CurlText scheme;
  CurlText host;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return fail("bad address: it names no scheme or host");
  }
  const std::string_view named = scheme.text;
  if (named != "http" && named != "https") {
    return fail(subst("bad address: {} is neither http nor https", named));
  }
  if (named == "http" &&
      (schemes == HttpSchemes::https_only ||
       (schemes == HttpSchemes::https_or_loopback_http && !is_loopback_host(host.text)))) {
    return fail("bad address: only https may carry this request");
  }
  return url.release();
}

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string describe(CURLcode code, const char* detail) {
  const char* kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = "timed out";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = "could not connect";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      kind = "tls failed";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = "too many redirects";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = "bad address";
      break;
    case CURLE_SEND_ERROR:
      kind = "could not send the request";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      kind = "could not read the response";
      break;
    default:
      kind = "request failed";
  }
  return subst("{}: {}", kind, *detail ? detail : curl_easy_strerror(code));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

Result<HttpClient> HttpClient::make(HttpClientOptions options) {
  if (auto started = detail::start_http_engine(); !started) return fail(started.error());
  Shared shared{std::move(options), std::nullopt, std::nullopt};
  // The system's store by default; a test or user authority through the usual variables.
  if (const char* bundle = env_value("CURL_CA_BUNDLE")) {
    shared.ca_file = bundle;
  } else if (const char* file = env_value("SSL_CERT_FILE")) {
    shared.ca_file = file;
  }
  if (const char* dir = env_value("SSL_CERT_DIR")) shared.ca_dir = dir;
  return HttpClient(std::make_shared<const Shared>(std::move(shared)));
}

const HttpClientOptions& HttpClient::options() const {
  return shared_->options;
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  return send_streamed(std::move(request), nullptr);
}

Task<Result<HttpResponse>> HttpClient::get(std::string url, HttpHeaders headers,
                                           std::optional<std::chrono::milliseconds> timeout) const {
  return send(HttpRequest("GET", std::move(url), std::move(headers), {}, timeout));
}

Task<Result<HttpResponse>> HttpClient::post(
    std::string url, std::string body, HttpHeaders headers,
    std::optional<std::chrono::milliseconds> timeout) const {
  return send(HttpRequest("POST", std::move(url), std::move(headers), std::move(body), timeout));
}

Task<HttpClient::Limited> HttpClient::send_limited(HttpRequest request,
                                                   std::size_t max_body) const {
  // Shared with the sink, which the transport may still hold when this task unwinds.
  auto body = std::make_shared<std::string>();
  auto too_long = std::make_shared<bool>(false);
  // A named sink: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  HttpBodySink sink = [body, too_long, max_body](int, std::string_view piece, auto) {
    if (piece.size() > max_body - body->size()) {
      *too_long = true;
      return false;
    }
    body->append(piece);
    return true;
  };
  auto response = co_await send_streamed(std::move(request), std::move(sink));
  if (response) response->body = std::move(*body);
  co_return Limited{std::move(response), *too_long};
}

namespace {

// Makes the transfer for `x.request` in `x.easy`: a request that cannot be sent as it is fails
// here, before anything is. `whole_time` limits the whole transfer to the request's time-out.
Result<void> prepare(Exchange& x, const HttpClient::Shared& shared, bool whole_time) {
  const HttpClientOptions& options = shared.options;
  const HttpRequest& r = x.request;
  for (const auto* list : {&options.default_headers, &r.headers}) {
    for (const auto& h : *list) {
      if (auto checked = check_header(h); !checked) return fail(checked.error());
    }
  }
  auto url = parse_address(r.url, r.schemes);
  if (!url) return fail(url.error());
  x.url = *url;

  CURL* easy = curl_easy_init();
  if (!easy) return fail("request failed: the transport could not make a request");
  x.easy = easy;

  curl_easy_setopt(easy, CURLOPT_CURLU, x.url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   r.schemes == HttpSchemes::http_or_https ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.error);
  const int max_redirects = r.max_redirects.value_or(options.max_redirects);
  x.follows_redirects = max_redirects > 0;
  if (x.follows_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  }
  const auto timeout = r.timeout ? r.timeout : options.timeout;
  if (timeout && whole_time) {
    // Zero would mean "no limit" to the transport; the shortest limit it knows is 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, timeout->count()));
  }
  if (shared.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, shared.ca_file->c_str());
  if (shared.ca_dir) curl_easy_setopt(easy, CURLOPT_CAPATH, shared.ca_dir->c_str());

  const bool with_body =
      !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  const auto named = [&](std::string_view name) {
    for (const auto& h : r.headers) {
      if (equals_ignoring_ascii_case(h.name, name)) return true;
    }
    return false;
  };
  const auto add = [&](const HttpHeader& h) {
    // "Name;" is how the transport is told to send a header with an empty value.
    x.add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  };
  for (const auto& h : options.default_headers) {
    if (!named(h.name)) add(h);
  }
  for (const auto& h : r.headers)
    add(h);
  // Neither a form type nor an interim 100 answer that the caller did not ask for.
  if (with_body && !named("Content-Type")) x.add_header("Content-Type:");
  if (with_body) x.add_header("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.headers);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  return {};
}

std::string silence_error(std::chrono::milliseconds silence) {
  return subst("timed out: the server sent nothing for {} ms", silence.count());
}

// What an opened response's reader waits for: the head (`head`) or the body's next bytes.
// Nothing when it came; otherwise how the wait ended: the transfer's end or the server's silence.
Task<std::optional<Result<void>>> wait_for(std::shared_ptr<HttpBodyReader::State> state,
                                           bool head) {
  for (;;) {
    // No structured binding: GCC 12 miscompiles them in coroutines.
    std::pair<Sender<bool>, Receiver<bool>> wake = make_channel<bool>();
    {
      std::lock_guard lock(state->mutex);
      if (head ? state->head_in : !state->body.empty()) co_return std::nullopt;
      if (state->ended) co_return *state->ended;
      state->wake = std::move(wake.first);
    }
    Task<std::optional<bool>> waking = wake.second.receive();
    if (!state->silence) {
      co_await std::move(waking);
    } else if (!co_await with_timeout(std::move(waking), *state->silence)) {
      detail::end_transfer(state->transfer);
      std::lock_guard lock(state->mutex);
      state->wake.reset();
      if (!state->ended) state->ended = fail(silence_error(*state->silence));
    }
  }
}

}  // namespace

Task<Result<HttpResponse>> HttpClient::send_streamed(HttpRequest request, HttpBodySink sink) const {
  auto shared = shared_;
  Exchange x;
  x.request = std::move(request);
  x.sink = std::move(sink);
  if (auto prepared = prepare(x, *shared, true); !prepared) co_return fail(prepared.error());

  co_await detail::run_transfer(x.easy, [&x](void* handle, int code) {
    x.code = static_cast<CURLcode>(code);
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &status);
    x.response.status = static_cast<int>(status);
  });

  if (x.sink_failure) std::rethrow_exception(x.sink_failure);
  if (x.stopped) co_return fail("stopped: the body's receiver ended the transfer");
  if (x.status_in) co_return std::move(x.response);
  if (x.code != CURLE_OK) co_return fail(describe(x.code, x.error));
  co_return std::move(x.response);
}

Task<Result<HttpBodyReader>> HttpClient::open(HttpRequest request, std::size_t window) const {
  auto shared = shared_;
  auto state = std::make_shared<HttpBodyReader::State>();
  state->silence = request.timeout ? request.timeout : shared->options.timeout;
  state->window = std::max<std::size_t>(window, 1);
  state->x.request = std::move(request);
  state->x.request.status_only = false;
  state->x.reader = state.get();
  if (auto prepared = prepare(state->x, *shared, false); !prepared)
    co_return fail(prepared.error());
  // The transfer holds the state until it ends; the reader ends the transfer when it goes.
  state->transfer = detail::start_transfer(state->x.easy, [state](void*, int code) {
    std::lock_guard lock(state->mutex);
    const auto result = static_cast<CURLcode>(code);
    state->ended = result == CURLE_OK ? Result<void>{} : fail(describe(result, state->x.error));
    state->wake_reader();
  });
  HttpBodyReader reader(state);
  Task<std::optional<Result<void>>> waiting = wait_for(state, true);
  const std::optional<Result<void>> ended = co_await std::move(waiting);
  if (ended) {
    std::lock_guard lock(state->mutex);
    if (!state->head_in)
      co_return fail(ended->has_value() ? "request failed: no response" : ended->error());
  }
  co_return std::move(reader);
}

HttpBodyReader::HttpBodyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpBodyReader::HttpBodyReader(HttpBodyReader&& other) noexcept = default;

HttpBodyReader& HttpBodyReader::operator=(HttpBodyReader&& other) noexcept {
  if (this != &other) {
    if (state_) detail::end_transfer(state_->transfer);
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpBodyReader::~HttpBodyReader() {
  if (state_) detail::end_transfer(state_->transfer);
}

const HttpResponse& HttpBodyReader::response() const {
  return state_->head;
}

std::optional<std::uint64_t> HttpBodyReader::length() const {
  return state_->length;
}

Task<Result<std::string>> HttpBodyReader::read() {
  const std::shared_ptr<State> state = state_;
  Task<std::optional<Result<void>>> waiting = wait_for(state, false);
  const std::optional<Result<void>> ended = co_await std::move(waiting);
  bool resume = false;
  std::string bytes;
  {
    std::lock_guard lock(state->mutex);
    // What came before the end is read first.
    if (ended && state->body.empty()) {
      if (!*ended) co_return fail(ended->error());
      co_return std::string();
    }
    bytes.swap(state->body);
    resume = std::exchange(state->paused, false);
  }
  if (resume) detail::resume_transfer(state->transfer);
  co_return bytes;
}

}  // namespace vemo::rt
