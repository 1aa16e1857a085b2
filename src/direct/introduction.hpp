#pragma once
// The introduction at the local reading server: what /api/direct says about this computer
// (available, sharing, account server, device id, account token, display name), carried by the
// serve loop and everything it starts.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"

namespace vemo::direct {

// Every request to the account server carries this computer's or a browser's account token: it
// goes over https only (over http only to a loopback address, where the tests' stand-ins are).
inline constexpr rt::HttpSchemes kAccountServerSchemes = rt::HttpSchemes::https_or_loopback_http;

// A text slot shared by every copy of one introduction; the lock is held only to read or
// replace the value, never across a request.
struct SharedSlot {
  rt::AsyncMutex mutex;
  std::optional<std::string> value;
};

// One successful introduction. A copy copies the texts and shares the client and both caches;
// a new introduction starts with a new client and empty caches.
struct Introduction {
  std::string accounts;      // account server's base address, non-empty
  std::string device;        // this computer's device id there, non-empty
  std::string reader_url;    // the reading server's base address that was asked
  std::string token;         // the signed-in user's account token, non-empty
  std::string reader_token;  // the server token sent as the cookie
  std::string name;          // display name; empty when none was given
  rt::HttpClient client;     // for every request made on this introduction's behalf
  std::shared_ptr<SharedSlot> userinfo_endpoint = std::make_shared<SharedSlot>();
  std::shared_ptr<SharedSlot> account_id = std::make_shared<SharedSlot>();
};

// One GET of "{base}/api/direct" (trailing slashes of the base dropped) with the cookie
// "vemo_token={token}" and a time-out of 5 seconds. Nothing on a transport failure, a status
// outside 200-299 or a body that is not JSON; otherwise the JSON value, whatever its shape.
rt::Task<std::optional<nlohmann::json>> fetch_direct_status(const rt::HttpClient& client,
                                                            std::string_view reader_url,
                                                            std::string_view reader_token);

// Asks /api/direct once with a new client. Each outcome that has a status line writes it through
// direct_log_changed: "ready: the reader did not answer /api/direct", "ready: available={}
// sharing={}", "ready: the reader says this Mac is not available", "ready: device {}".
rt::Task<std::optional<Introduction>> introduce_from_reader(std::string reader_url,
                                                            std::string reader_token);

// Whether /api/direct still says available and sharing for the introduction's device id.
rt::Task<bool> reader_is_readable(const Introduction& introduction);

// The reading rules for /api/direct and the account server: only the literal true counts as
// true, only a JSON string as a text.
bool json_flag(const nlohmann::json& object, std::string_view key);
std::optional<std::string> json_text(const nlohmann::json& object, std::string_view key);

// The base address without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view address);

}  // namespace vemo::direct
