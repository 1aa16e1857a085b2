/*
 * Sends with the body capped at max_body and gives nothing without a response. Otherwise it
 * returns the status and the body read as JSON under the same cap, or discarded.
 */
#include "direct/bounded_fetch.hpp"

#include <utility>

#include "base/read_json.hpp"

namespace vemo::direct {

rt::Task<std::optional<FetchedJson>> fetch_json(const rt::HttpClient& client,
                                                rt::HttpRequest request, std::size_t max_body) {
  auto limited = co_await client.send_limited(std::move(request), max_body);
  if (!limited.response) co_return std::nullopt;
  auto body = read_json(limited.response->body, {max_body});
  co_return FetchedJson{
      limited.response->status,
      body ? std::move(*body) : nlohmann::json(nlohmann::json::value_t::discarded)};
}

}  // namespace vemo::direct
