#pragma once
// Requests of direct remote reading to the reading server and the account server, whose bodies
// are read up to a limit: neither may make this process hold an endless answer.

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"

namespace vemo::direct {

struct FetchedJson {
  int status = 0;
  // Discarded (is_discarded()) when the body is not one JSON value nested at most 64 deep.
  nlohmann::json body;
};

// Sends the request; nothing on a transport failure, a time-out or a body above `max_body`
// bytes. Any status is given back with the body read as JSON.
rt::Task<std::optional<FetchedJson>> fetch_json(const rt::HttpClient& client,
                                                rt::HttpRequest request, std::size_t max_body);

}  // namespace vemo::direct
