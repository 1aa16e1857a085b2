#include "direct/proxy_request.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "direct/direct_log.hpp"
#include "direct/introduction.hpp"
#include "direct/read_reply_body.hpp"
#include "direct/read_route.hpp"

namespace vemo::direct {
namespace {

using namespace std::chrono_literals;

struct Answer {
  std::uint16_t status = 0;
  ReplyBody body;
  ReplyBudget::Charge room;  // what the answer's bytes take of the budget until the reply is sent
};

Answer refusal(std::uint16_t status, std::string_view body) {
  return Answer{status, ReplyBody::text(std::string(body)), {}};
}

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

// An answer's body as it streams in, within the room charged for it.
struct Arriving {
  int status = 0;
  std::string body;
  ReplyBudget::Charge room;
  std::size_t room_wanted = 0;  // the room that was not there when more bytes came

  // Keeps the piece, first growing the room when the bytes would not fit: to the whole announced
  // length when there is one, else to twice what is held.
  bool take(std::string_view piece, std::optional<std::uint64_t> total) {
    if ((total && *total > kMaxAnswerBytes) || piece.size() > kMaxAnswerBytes - body.size())
      return false;
    const std::size_t needed = body.size() + piece.size();
    if (needed > body.capacity()) {
      std::size_t wanted = std::max(needed, std::min(kMaxAnswerBytes, 2 * body.capacity()));
      if (total && *total >= needed) wanted = *total;
      if (!room.try_grow(wanted)) {
        room_wanted = wanted;
        return false;
      }
      body.reserve(wanted);
    }
    body.append(piece);
    return true;
  }
};

struct Fetched {
  Answer answer;
  std::size_t room_wanted = 0;  // not 0: ask again once this much room is charged
};

// One GET of `url`. The body is streamed into a bounded buffer, so an answer that breaks off
// after its status (before or during its body), or grows past the limit, is told apart from no
// answer at all; and one that does not fit the budget beside what is held now is dropped at
// once, to be asked again when there is room.
rt::Task<Fetched> fetch_once(const RequestContext& context, std::string url,
                             ReplyBudget::Charge room) {
  // Shared with the sink, which the transport may still hold when this task unwinds.
  auto arriving = std::make_shared<Arriving>();
  arriving->room = std::move(room);
  rt::HttpBodySink sink = [arriving](int, std::string_view piece, auto total) {
    return arriving->take(piece, total);
  };
  rt::HttpRequest request{
      .url = std::move(url),
      .headers = {{"Cookie", subst("vemo_token={}", context.reader_token)}},
      .timeout = 20s,
      // A redirect could lead anywhere; the route check holds only for the address it checked.
      .max_redirects = 0,
      // An answer counts from its status on, even when no byte of its body follows.
      .on_status = [arriving](int status) { arriving->status = status; },
  };
  const auto response = co_await context.client.send_streamed(std::move(request), std::move(sink));
  if (arriving->room_wanted != 0) {
    // The transfer is over, so the sink is done with the room: it goes back before the wait.
    arriving->room = ReplyBudget::Charge();
    co_return Fetched{.room_wanted = arriving->room_wanted};
  }
  if (!response) {
    if (arriving->status == 0) co_return Fetched{refusal(504, kReaderUnavailableBody)};
    co_return Fetched{refusal(static_cast<std::uint16_t>(arriving->status), kUnreadableBody)};
  }
  const std::string content_type = kept_content_type(response->header("Content-Type"));
  co_return Fetched{Answer{static_cast<std::uint16_t>(response->status),
                           answer_body(content_type, std::move(arriving->body)),
                           std::move(arriving->room)}};
}

// The reading server's answer for `url`, charged to the connection's share of the budget as it
// arrives; when its room is not granted at once, the read waits its turn for that room and asks
// again. Who gets room, and when, is decided by the budget alone (reply_budget.cpp).
rt::Task<Answer> fetch_route(const RequestContext& context, std::string url) {
  ReplyBudget::Charge room = context.reply_room.empty_charge();
  for (;;) {
    rt::Task<Fetched> fetching = fetch_once(context, url, std::move(room));
    Fetched fetched = co_await std::move(fetching);
    if (fetched.room_wanted == 0) co_return std::move(fetched.answer);
    rt::Task<ReplyBudget::Charge> waiting = context.reply_room.charge(fetched.room_wanted);
    room = co_await std::move(waiting);
  }
}

rt::Task<Answer> answer_request(const RequestContext& context, const std::string& path) {
  if (!context.authenticated->load()) {
    direct_log(subst("request: {} refused, not authenticated", loggable_text(path)));
    co_return refusal(403, kNotAuthenticatedBody);
  }
  if (context.sharing_active->load()) {
    rt::Task<bool> asking = still_readable(context);
    if (co_await std::move(asking)) {
      const std::optional<std::string> url = reading_route_url(context.reader_url, path);
      if (!url) {
        direct_log(subst("request: {} refused, not a reading route", loggable_text(path)));
        co_return refusal(400, kBadPathBody);
      }
      rt::Task<Answer> fetching = fetch_route(context, *url);
      Answer answer = co_await std::move(fetching);
      direct_log(subst("request: {} -> {}, {} bytes", loggable_text(path), answer.status,
                       answer.body.size()));
      co_return answer;
    }
    context.sharing_active->end();
  }
  co_return refusal(503, kSharingOffBody);
}

}  // namespace

rt::Task<void> proxy_request(RequestContext context, std::string path, std::uint64_t id,
                             std::optional<ConnectionRequests::Ticket> ticket) {
  const std::optional<rt::Semaphore::Permit> permit = co_await context.request_permits->acquire();
  if (!permit) co_return;
  if (ticket) ticket->running();
  rt::Task<Answer> answering = answer_request(context, path);
  Answer answer = co_await std::move(answering);
  const ReplyLink link = context.reply_link();
  rt::Task<void> sending = send_reply(link, std::move(answer.body), id, answer.status);
  co_await std::move(sending);
  // The answer's room goes back to the budget only now, with its reply out.
}

}  // namespace vemo::direct
