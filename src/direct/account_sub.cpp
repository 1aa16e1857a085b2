/*
 * account_sub looks up the userinfo endpoint through userinfo_endpoint, which takes the value
 * cached in the introduction or discovers it and stores it. It then sends the token as bearer and
 * takes "sub" from a 2xx JSON reply. Both requests share the 10 s timeout and the body cap.
 */
#include "direct/account_sub.hpp"

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "direct/bounded_fetch.hpp"

namespace vemo::direct {

namespace {

using namespace std::chrono_literals;

constexpr auto kAccountTimeout = 10s;
// 1 << 20 bytes, or 1 MiB, for the discovery document and the userinfo reply alike.
constexpr std::size_t kMaxAccountBytes = 1 << 20;

rt::Task<std::optional<std::string>> userinfo_endpoint(const Introduction& introduction) {
  {
    // The lock is let go before fetching, so callers running at once may each discover the
    // endpoint; the last store wins.
    auto guard = co_await introduction.userinfo_endpoint->mutex.lock();
    if (introduction.userinfo_endpoint->value) co_return introduction.userinfo_endpoint->value;
  }
  rt::HttpRequest request{
      .url = subst("{}/.well-known/openid-configuration",
                   without_trailing_slashes(introduction.accounts)),
      .headers = {{"User-Agent", "VemoOne"}},
      .timeout = kAccountTimeout,
      .schemes = kAccountServerSchemes,
  };
  // Any status will do: only a JSON body naming the endpoint counts.
  const auto document =
      co_await fetch_json(introduction.client, std::move(request), kMaxAccountBytes);
  if (!document || document->body.is_discarded()) co_return std::nullopt;
  auto endpoint = json_text(document->body, "userinfo_endpoint");
  if (!endpoint) co_return std::nullopt;
  auto guard = co_await introduction.userinfo_endpoint->mutex.lock();
  introduction.userinfo_endpoint->value = *endpoint;
  co_return endpoint;
}

}  // namespace

rt::Task<std::optional<std::string>> account_sub(const Introduction& introduction,
                                                 std::string token) {
  // An empty token sends no request at all.
  if (token.empty()) co_return std::nullopt;
  auto endpoint = co_await userinfo_endpoint(introduction);
  if (!endpoint) co_return std::nullopt;
  rt::HttpRequest request{
      .url = std::move(*endpoint),
      .headers = {{"Authorization", subst("Bearer {}", token)},
                  {"Accept", "application/json"},
                  {"User-Agent", "VemoOne"}},
      .timeout = kAccountTimeout,
      .schemes = kAccountServerSchemes,
  };
  const auto reply = co_await fetch_json(introduction.client, std::move(request), kMaxAccountBytes);
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body.is_discarded())
    co_return std::nullopt;
  co_return json_text(reply->body, "sub");
}

}  // namespace vemo::direct
