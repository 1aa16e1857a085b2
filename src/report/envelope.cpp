/*
 * Builds the text posted for one stored report and judges from the HTTP status whether the stored
 * file can be dropped. The envelope header takes the event_id from the report's own JSON, the item
 * header gives the report's byte length, and the report text follows unchanged.
 */
#include "report/envelope.hpp"

#include <nlohmann/json.hpp>

#include "base/read_json.hpp"

namespace vemo::report {

std::string envelope_event_id(std::string_view report_text) {
  const auto read = read_json(report_text, {report_text.size()});
  if (!read || !read->is_object()) return {};
  const nlohmann::json& parsed = *read;
  const auto id = parsed.find("event_id");
  if (id == parsed.end() || !id->is_string()) return {};
  return id->get<std::string>();
}

std::string build_envelope(std::string_view report_text) {
  // The id is empty when the report is not a JSON object holding that string.
  const nlohmann::json envelope_header = {{"event_id", envelope_event_id(report_text)}};
  // Written by hand: nlohmann's objects would sort "type" after "length" anyway, but the order
  // is part of the format.
  const std::string item_header =
      "{\"length\":" + std::to_string(report_text.size()) + ",\"type\":\"event\"}";
  // Compact output; invalid UTF-8 is replaced instead of throwing.
  std::string body = envelope_header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += '\n';
  body += item_header;
  body += '\n';
  body += report_text;
  body += '\n';
  return body;
}

bool report_done_after(std::optional<long> status) {
  if (!status) return false;
  if (*status >= 200 && *status <= 299) return true;
  // Example: 413 gives true (the file goes), while 429 and 503 give false (it is kept).
  return *status >= 400 && *status <= 499 && *status != 429;
}

}  // namespace vemo::report
