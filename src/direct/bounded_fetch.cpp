#include "direct/bounded_fetch.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vemo::direct {

rt::Task<std::optional<FetchedJson>> fetch_json(const rt::HttpClient& client,
                                                rt::HttpRequest request, std::size_t max_body) {
  // Shared with the sink, which the transport may still hold when this task unwinds.
  auto body = std::make_shared<std::string>();
  // A named sink: GCC 12 destroys a lambda temporary inside a co_await expression twice.
  rt::HttpBodySink sink = [body, max_body](int, std::string_view piece, auto) {
    if (piece.size() > max_body - body->size()) return false;
    body->append(piece);
    return true;
  };
  auto response = co_await client.send_streamed(std::move(request), std::move(sink));
  if (!response) co_return std::nullopt;
  co_return FetchedJson{response->status, nlohmann::json::parse(*body, nullptr, false)};
}

}  // namespace vemo::direct
