#pragma once
// The envelope that carries one stored report to the error-report service, and what its answer
// means for the stored file.

#include <optional>
#include <string>
#include <string_view>

namespace vemo::report {

// The "event_id" string of a report's JSON object; empty when the text is not JSON, not an
// object, or has no such string.
std::string envelope_event_id(std::string_view report_text);

// {"event_id":...}\n{"length":N,"type":"event"}\n<report text>\n, N being the text's byte count.
std::string build_envelope(std::string_view report_text);

// Whether the stored report may go: 2xx (taken) and 4xx other than 429 (never to be taken).
// 429, any other status and no answer at all keep it for a later run.
bool report_done_after(std::optional<long> status);

}  // namespace vemo::report
