#include "direct/proxy_request.hpp"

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
  std::string body;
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

// The reading server's answer for `url`. The body is streamed into a bounded buffer, so an answer
// that breaks off after its status (before or during its body), or grows past the limit, is told
// apart from no answer at all.
rt::Task<Answer> fetch_route(const RequestContext& context, std::string url) {
  struct Progress {
    int status = 0;
    std::string body;
  };
  // Shared with the sink, which the transport may still hold when this task unwinds.
  auto progress = std::make_shared<Progress>();
  rt::HttpBodySink sink = [progress](int status, std::string_view piece, auto) {
    progress->status = status;
    if (piece.size() > kMaxAnswerBytes - progress->body.size()) return false;
    progress->body.append(piece);
    return true;
  };
  rt::HttpRequest request{
      .url = std::move(url),
      .headers = {{"Cookie", subst("vemo_token={}", context.reader_token)}},
      .timeout = 20s,
      // A redirect could lead anywhere; the route check holds only for the address it checked.
      .max_redirects = 0,
      // An answer counts from its status on, even when no byte of its body follows.
      .on_status = [progress](int status) { progress->status = status; },
  };
  const auto response = co_await context.client.send_streamed(std::move(request), std::move(sink));
  if (!response) {
    if (progress->status == 0) co_return Answer{504, std::string(kReaderUnavailableBody)};
    co_return Answer{static_cast<std::uint16_t>(progress->status), std::string(kUnreadableBody)};
  }
  const std::string content_type = kept_content_type(response->header("Content-Type"));
  co_return Answer{static_cast<std::uint16_t>(response->status),
                   answer_body_text(content_type, progress->body)};
}

rt::Task<Answer> answer_request(const RequestContext& context, const std::string& path) {
  if (!context.authenticated->load()) {
    direct_log(subst("request: {} refused, not authenticated", loggable_path(path)));
    co_return Answer{403, std::string(kNotAuthenticatedBody)};
  }
  if (context.sharing_active->load()) {
    rt::Task<bool> asking = still_readable(context);
    if (co_await std::move(asking)) {
      const std::optional<std::string> url = reading_route_url(context.reader_url, path);
      if (!url) {
        direct_log(subst("request: {} refused, not a reading route", loggable_path(path)));
        co_return Answer{400, std::string(kBadPathBody)};
      }
      rt::Task<Answer> fetching = fetch_route(context, *url);
      Answer answer = co_await std::move(fetching);
      direct_log(subst("request: {} -> {}, {} bytes", loggable_path(path), answer.status,
                       answer.body.size()));
      co_return answer;
    }
    context.sharing_active->exchange(false);
  }
  co_return Answer{503, std::string(kSharingOffBody)};
}

}  // namespace

std::string loggable_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

rt::Task<void> proxy_request(RequestContext context, std::string path, std::uint64_t id) {
  const std::optional<rt::Semaphore::Permit> permit = co_await context.request_permits->acquire();
  if (!permit) co_return;
  rt::Task<Answer> answering = answer_request(context, path);
  Answer answer = co_await std::move(answering);
  const ReplyLink link = context.reply_link();
  rt::Task<void> sending = send_reply(link, std::move(answer.body), id, answer.status);
  co_await std::move(sending);
}

}  // namespace vemo::direct
