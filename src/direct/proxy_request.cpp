#include "direct/proxy_request.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "direct/direct_log.hpp"
#include "direct/introduction.hpp"
#include "direct/read_reply_body.hpp"
#include "direct/read_route.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

// What of an answer this process reads ahead of its reader: the transfer from the reading server
// waits beyond it. With the transport's own 16 KiB and the piece being made, an answer in flight
// holds well under 1 MiB, whatever its size and however slowly its reader takes it.
constexpr std::size_t kAnswerWindow = 256u << 10;

// The longest the reading server may stay silent while an answer is waited for.
constexpr auto kReaderSilence = 20s;

struct Refusal {
  std::uint16_t status = 0;
  std::string_view body;
};

const char* true_or_false(bool value) {
  return value ? "true" : "false";
}

// Whether /api/direct still says this computer is available and shared under the same device id.
rt::Task<bool> still_readable(const RequestContext& context) {
  const std::optional<nlohmann::json> status =
      co_await fetch_direct_status(context.client, context.reader_url, context.reader_token);
  if (!status) {
    direct_log("readable: /api/direct did not answer");
    co_return false;
  }
  const bool available = json_flag(*status, "available");
  const bool sharing = json_flag(*status, "sharing");
  const bool same_device = json_text(*status, "device") == context.device;
  if (available && sharing && same_device) co_return true;
  direct_log(subst("readable: available={} sharing={} same_device={}", true_or_false(available),
                   true_or_false(sharing), true_or_false(same_device)));
  co_return false;
}

// The address to fetch for `path`, or why the request is refused.
rt::Task<std::variant<std::string, Refusal>> admit(const RequestContext& context,
                                                   const std::string& path) {
  if (!context.authenticated->load()) {
    direct_log(subst("request: {} refused, not authenticated", loggable_text(path)));
    co_return Refusal{403, kNotAuthenticatedBody};
  }
  if (!context.sharing_active->load()) co_return Refusal{503, kSharingOffBody};
  rt::Task<bool> asking = still_readable(context);
  if (!co_await std::move(asking)) {
    context.sharing_active->end();
    co_return Refusal{503, kSharingOffBody};
  }
  std::optional<std::string> url = reading_route_url(context.reader_url, path);
  if (!url) {
    direct_log(subst("request: {} refused, not a reading route", loggable_text(path)));
    co_return Refusal{400, kBadPathBody};
  }
  co_return std::move(*url);
}

void log_answer(const std::string& path, std::uint16_t status, std::uint64_t body_bytes) {
  direct_log(subst("request: {} -> {}, {} bytes", loggable_text(path), status, body_bytes));
}

// Answers a request that reached the reading server with one of the proxy's own bodies.
rt::Task<void> answer_with(const RequestContext& context, const std::string& path,
                           std::uint16_t status, std::string_view body, std::uint64_t id) {
  log_answer(path, status, body.size());
  rt::Task<void> sending = send_reply(context.reply_link(), std::string(body), id, status);
  co_await std::move(sending);
}

// The bytes of an answer with an announced length as they come: exactly that many, or an error.
class SizedAnswer final : public BodySource {
 public:
  SizedAnswer(rt::HttpBodyReader& reader, std::uint64_t length)
      : reader_(reader), length_(length) {}

  rt::Task<Result<std::string>> next() override {
    rt::Task<Result<std::string>> reading = reader_.read();
    Result<std::string> bytes = co_await std::move(reading);
    if (!bytes) co_return broke_off(bytes.error());
    if (bytes->size() > length_ - read_) co_return broke_off("the answer ran past its length");
    read_ += bytes->size();
    if (bytes->empty() && read_ != length_) {
      co_return broke_off("the answer ended short of its length");
    }
    co_return bytes;
  }

  // Why its bytes broke off, once they did.
  const std::optional<std::string>& error() const { return error_; }

 private:
  Result<std::string> broke_off(std::string why) {
    error_ = why;
    return fail(std::move(why));
  }

  rt::HttpBodyReader& reader_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::optional<std::string> error_;
};

void log_not_read(const std::string& path, const std::string& why) {
  direct_log(subst("request: {} could not be read ({})", loggable_text(path), why));
}

// Counts a transfer among those whose replies wait for the reader, for as long as it is.
class WaitingOnReader {
 public:
  explicit WaitingOnReader(std::shared_ptr<ReaderWaits> waits) : waits_(std::move(waits)) {
    const std::size_t now = ++waits_->now;
    std::size_t most = waits_->most.load();
    while (most < now && !waits_->most.compare_exchange_weak(most, now)) {
    }
  }
  WaitingOnReader(const WaitingOnReader&) = delete;
  WaitingOnReader& operator=(const WaitingOnReader&) = delete;
  ~WaitingOnReader() { --waits_->now; }

 private:
  std::shared_ptr<ReaderWaits> waits_;
};

// A non-JSON answer whose length is known: its reply is sent as its bytes come, at the reader's
// pace. It is promised once its first piece is made; one that breaks off after ends with the
// failure frame. False, with nothing sent, when it broke off before: it is unreadable.
rt::Task<bool> stream_answer(const RequestContext& context, const std::string& path,
                             rt::HttpBodyReader& reader, BodyForm form, std::uint64_t id) {
  const WaitingOnReader waiting(context.reader_waits);
  const auto status = static_cast<std::uint16_t>(reader.response().status);
  const std::uint64_t length = *reader.length();
  const ReplyLink link = context.reply_link();
  SizedAnswer rest(reader, length);
  ReplyText text(form, status);
  while (!text.has_piece()) {
    rt::Task<Result<std::string>> reading = rest.next();
    const Result<std::string> bytes = co_await std::move(reading);
    if (!bytes) {
      log_not_read(path, bytes.error());
      co_return false;
    }
    if (bytes->empty()) {
      text.finish();
    } else {
      text.write(*bytes);
    }
  }
  const ReplyShape shape = base64_reply_shape(form.content_type, length, status);
  log_answer(path, status, shape.body_size);
  rt::Task<void> sending = send_reply(link, shape, std::move(text), rest, id);
  co_await std::move(sending);
  if (rest.error()) log_not_read(path, *rest.error());
  co_return true;
}

void log_not_kept(const std::string& path, const std::string& why) {
  direct_log(subst("request: {} could not be kept ({})", loggable_text(path), why));
}

void log_too_long(const std::string& path) {
  log_not_kept(path, subst("the answer is longer than {} bytes", kMaxAnswerBytes));
}

// Any other answer, whose reply is known only at its end: read whole, its reply text made once as
// its bytes come and kept (stored_answer.hpp). The reply's shape, or nothing when the answer could
// not be read or kept.
rt::Task<std::optional<ReplyShape>> keep_answer(const std::string& path, rt::HttpBodyReader& reader,
                                                const BodyForm& form, StoredAnswer& kept) {
  ReplyMaker maker(form, static_cast<std::uint16_t>(reader.response().status));
  std::uint64_t read = 0;
  for (;;) {
    rt::Task<Result<std::string>> reading = reader.read();
    const Result<std::string> bytes = co_await std::move(reading);
    if (!bytes) {
      log_not_read(path, bytes.error());
      co_return std::nullopt;
    }
    if (bytes->size() > kMaxAnswerBytes - read) {
      log_too_long(path);
      co_return std::nullopt;
    }
    read += bytes->size();
    if (const Result<void> counted = kept.count_answer_bytes(bytes->size()); !counted) {
      log_not_kept(path, counted.error());
      co_return std::nullopt;
    }
    std::vector<std::string> pieces = bytes->empty() ? maker.finish() : maker.add(*bytes);
    for (std::string& piece : pieces) {
      rt::Task<Result<void>> keeping = kept.append(std::move(piece));
      if (const Result<void> appended = co_await std::move(keeping); !appended) {
        log_not_kept(path, appended.error());
        co_return std::nullopt;
      }
    }
    if (bytes->empty()) break;
  }
  rt::Task<Result<void>> finishing = kept.finish();
  if (const Result<void> finished = co_await std::move(finishing); !finished) {
    log_not_kept(path, finished.error());
    co_return std::nullopt;
  }
  co_return maker.shape();
}

// A permit of the process's sockets to the reading server (reading_server_sockets()).
using Socket = std::optional<rt::Semaphore::Permit>;
// A request's turn to have a transfer open whose reply waits for the reader (kOpenTransfers).
using Turn = std::optional<rt::Semaphore::Permit>;

rt::Task<Result<rt::HttpBodyReader>> open_route(const RequestContext& context, std::string url) {
  rt::HttpRequest request{
      .url = std::move(url),
      .headers = {{"Cookie", subst("vemo_token={}", context.reader_token)}},
      .timeout = kReaderSilence,
      // A redirect could lead anywhere; the route check holds only for the address it checked.
      .max_redirects = 0,
  };
  return context.client.open(std::move(request), kAnswerWindow);
}

// Fetches the route and sends its answer on, holding one of the process's sockets while the
// reading server answers. An answer sent on as it comes then holds a turn instead, and its socket
// until its reply is out; one that finds no turn free is read whole into memory when the
// connection's memory has room for its reply, and otherwise closed, to be asked for again once a
// turn is free (a reading route is a plain GET, safe to ask twice): waiting, it holds no socket.
// Any other answer is read whole without a turn.
rt::Task<void> pass_answer_on(const RequestContext& context, const std::string& path,
                              const std::string& url, std::uint64_t id, Socket& socket) {
  Turn turn;
  std::optional<rt::HttpBodyReader> reader;
  std::optional<StoredAnswer> kept;
  std::optional<ReplyShape> shape;
  std::uint16_t status = 0;
  for (;;) {
    rt::Task<Result<rt::HttpBodyReader>> opening = open_route(context, url);
    Result<rt::HttpBodyReader> opened = co_await std::move(opening);
    if (!opened) {
      socket.reset();
      turn.reset();
      rt::Task<void> answering = answer_with(context, path, 504, kReaderUnavailableBody, id);
      co_await std::move(answering);
      co_return;
    }
    reader.emplace(std::move(*opened));
    const BodyForm form = answer_form(kept_content_type(reader->response().header("Content-Type")));
    const std::optional<std::uint64_t> length = reader->length();
    status = static_cast<std::uint16_t>(reader->response().status);
    if (length && *length > kMaxAnswerBytes) {
      log_too_long(path);
      break;
    }
    // An answer no larger than what is read ahead of its reader anyway is read whole at once,
    // so that a page's many small reads never wait for each other's replies to go out.
    const bool streamed = form.kind == BodyForm::Kind::kBase64 && length && *length > kAnswerWindow;
    if (!streamed) turn.reset();
    if (streamed && !turn) turn = context.transfer_turns->try_acquire();
    if (streamed && turn) {
      // From here its socket waits on the reader, counted by the turn.
      socket.reset();
      rt::Task<bool> streaming = stream_answer(context, path, *reader, form, id);
      if (co_await std::move(streaming)) co_return;
      break;
    }
    kept.emplace(context.answer_room);
    if (streamed && !kept->keep_in_memory_only(
                        base64_reply_shape(form.content_type, *length, status).text_size)) {
      kept.reset();
      reader.reset();
      socket.reset();
      turn = co_await context.transfer_turns->acquire();
      if (!turn) co_return;
      socket = co_await reading_server_sockets()->acquire();
      if (!socket) co_return;
      continue;
    }
    rt::Task<std::optional<ReplyShape>> keeping = keep_answer(path, *reader, form, *kept);
    shape = co_await std::move(keeping);
    break;
  }
  reader.reset();
  socket.reset();
  turn.reset();
  if (!shape) {
    kept.reset();
    rt::Task<void> answering = answer_with(context, path, status, kUnreadableBody, id);
    co_await std::move(answering);
    co_return;
  }
  log_answer(path, status, shape->body_size);
  rt::Task<void> sending = send_reply(context.reply_link(), *shape,
                                      ReplyText(BodyForm::made_reply(), status), *kept, id);
  co_await std::move(sending);
}

}  // namespace

std::shared_ptr<rt::Semaphore> reading_server_sockets() {
  // Sized once, at the first request: after start-up has raised the limit (and after a test has
  // lowered it).
  static auto* sockets = new std::shared_ptr<rt::Semaphore>([] {
    rlimit limit{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      soft = static_cast<std::size_t>(limit.rlim_cur);
    return std::make_shared<rt::Semaphore>(std::clamp<std::size_t>(soft / 8, 16, 128));
  }());
  return *sockets;
}

rt::Task<void> proxy_request(RequestContext context, std::string path, std::uint64_t id,
                             std::optional<ConnectionRequests::Ticket> ticket) {
  const std::optional<rt::Semaphore::Permit> permit = co_await context.request_permits->acquire();
  if (!permit) co_return;
  if (ticket) ticket->running();
  // The readability check takes a socket too.
  Socket socket = co_await reading_server_sockets()->acquire();
  if (!socket) co_return;
  rt::Task<std::variant<std::string, Refusal>> admitting = admit(context, path);
  std::variant<std::string, Refusal> admitted = co_await std::move(admitting);
  if (const Refusal* refusal = std::get_if<Refusal>(&admitted)) {
    socket.reset();
    rt::Task<void> sending =
        send_reply(context.reply_link(), std::string(refusal->body), id, refusal->status);
    co_await std::move(sending);
    co_return;
  }
  rt::Task<void> answering =
      pass_answer_on(context, path, std::get<std::string>(admitted), id, socket);
  co_await std::move(answering);
}

}  // namespace vemo::direct
