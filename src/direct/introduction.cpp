/*
 * Reads the local reading server's /api/direct. fetch_direct_status makes one bounded,
 * time-limited GET and keeps only a 2xx JSON body. introduce_from_reader turns a reply that is
 * available, sharing and has non-empty accounts, device and token into an Introduction, and logs
 * each refusal through direct_log_changed so a status repeated across polls is written once.
 * reader_is_readable repeats the check with the introduction's own client and device id.
 */
#include "direct/introduction.hpp"

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "direct/bounded_fetch.hpp"
#include "direct/direct_log.hpp"

namespace vemo::direct {

namespace {

using namespace std::chrono_literals;

// Caps the status body at 1 MiB.
constexpr std::size_t kMaxStatusBytes = 1 << 20;

const char* true_or_false(bool value) {
  return value ? "true" : "false";
}

}  // namespace

bool json_flag(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  // For example, "available":1 or "available":"true" both read as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> json_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/'))
    address.remove_suffix(1);
  return address;
}

rt::Task<std::optional<nlohmann::json>> fetch_direct_status(const rt::HttpClient& client,
                                                            std::string_view reader_url,
                                                            std::string_view reader_token) {
  rt::HttpRequest request{
      .url = subst("{}/api/direct", without_trailing_slashes(reader_url)),
      .headers = {{"Cookie", subst("vemo_token={}", reader_token)}},
      .timeout = 5s,
  };
  auto reply = co_await fetch_json(client, std::move(request), kMaxStatusBytes);
  // is_discarded marks a body that failed to parse as JSON.
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body.is_discarded())
    co_return std::nullopt;
  co_return std::move(reply->body);
}

rt::Task<std::optional<Introduction>> introduce_from_reader(std::string reader_url,
                                                            std::string reader_token) {
  auto client = rt::HttpClient::make();
  // A client that cannot be made ends the attempt without a log line.
  if (!client) co_return std::nullopt;

  const auto status = co_await fetch_direct_status(*client, reader_url, reader_token);
  if (!status) {
    direct_log_changed("ready: the reader did not answer /api/direct");
    co_return std::nullopt;
  }
  const bool available = json_flag(*status, "available");
  const bool sharing = json_flag(*status, "sharing");
  if (!available || !sharing) {
    direct_log_changed(
        subst("ready: available={} sharing={}", true_or_false(available), true_or_false(sharing)));
    co_return std::nullopt;
  }
  auto accounts = json_text(*status, "accounts");
  auto device = json_text(*status, "device");
  auto token = json_text(*status, "token");
  // Missing or non-string fields end the attempt silently; only empty ones write the "not
  // available" line.
  if (!accounts || !device || !token) co_return std::nullopt;
  if (accounts->empty() || device->empty() || token->empty()) {
    direct_log_changed("ready: the reader says this Mac is not available");
    co_return std::nullopt;
  }
  direct_log_changed(subst("ready: device {}", *device));
  co_return Introduction{
      .accounts = std::move(*accounts),
      .device = std::move(*device),
      .reader_url = std::move(reader_url),
      .token = std::move(*token),
      .reader_token = std::move(reader_token),
      .name = json_text(*status, "name").value_or(""),
      .client = std::move(*client),
  };
}

rt::Task<bool> reader_is_readable(const Introduction& introduction) {
  const auto status = co_await fetch_direct_status(introduction.client, introduction.reader_url,
                                                   introduction.reader_token);
  // A nullopt device never equals the stored id, and a device id that has changed counts as
  // unreadable even while available and sharing.
  co_return status&& json_flag(*status, "available") && json_flag(*status, "sharing") &&
      json_text(*status, "device") == introduction.device;
}

}  // namespace vemo::direct
