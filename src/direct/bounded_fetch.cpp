#include "direct/bounded_fetch.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vemo::direct {

rt::Task<std::optional<FetchedJson>> fetch_json(const rt::HttpClient& client,
                                                rt::HttpRequest request, std::size_t max_body) {
  // Shared with the sink, which the transport may still hold when this task unwinds.
  auto body = std::make_shared<std::string>();
  auto response = co_await client.send_streamed(
      std::move(request), [body, max_body](int, std::string_view piece, auto) {
        if (piece.size() > max_body - body->size()) return false;
        body->append(piece);
        return true;
      });
  if (!response) co_return std::nullopt;
  co_return FetchedJson{response->status, nlohmann::json::parse(*body, nullptr, false)};
}

}  // namespace vemo::direct
