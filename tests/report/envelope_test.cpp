/*
 * Tests build_envelope, which wraps a stored report in three lines: a header with the event_id, an
 * item header with the byte length and type "event", then the text, each line ending in a line
 * feed. It also tests envelope_event_id, and report_done_after, which decides from an HTTP status,
 * or the absence of one, whether a report is finished.
 */
#include "report/envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vemo::report {
namespace {

TEST(Envelope, BytesOfAStoredReport) {
  const std::string report = R"({"event_id":"0123456789abcdef0123456789abcdef","level":"fatal"})";
  EXPECT_EQ(build_envelope(report),
            "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n"
            "{\"length\":" +
                std::to_string(report.size()) + ",\"type\":\"event\"}\n" + report + "\n");
}

TEST(Envelope, LengthCountsBytesOfTheTextAlone) {
  const std::string report(512, 'x');
  const std::string envelope = build_envelope(report);
  EXPECT_EQ(envelope, "{\"event_id\":\"\"}\n{\"length\":512,\"type\":\"event\"}\n" + report + "\n");

  const std::string accented = "{\"v\":\"caf\xC3\xA9\"}";  // 12 characters, 13 bytes
  EXPECT_NE(build_envelope(accented).find("{\"length\":13,"), std::string::npos);
}

TEST(Envelope, EventIdOnlyFromAStringMemberOfAnObject) {
  struct Case {
    const char* text;
    const char* id;
  };
  // Only a string value under event_id in a top-level object gives an id. Numbers, arrays, other
  // keys, unparsable text and empty text give an empty id.
  const Case cases[] = {
      {R"({"event_id":"abc"})", "abc"},   {R"({"event_id":12})", ""}, {R"({"other":"abc"})", ""},
      {R"(["event_id","abc"])", ""},      {"not json at all", ""},    {"", ""},
      {R"({"event_id":"a\"b"})", "a\"b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(envelope_event_id(c.text), c.id) << c.text;
  // The header escapes what it carries.
  EXPECT_EQ(build_envelope(R"({"event_id":"a\"b"})").substr(0, 19), R"({"event_id":"a\"b"})");
}

TEST(Envelope, WhichAnswersEndAReport) {
  struct Case {
    std::optional<long> status;
    bool done;
  };
  // Here 2xx and 4xx answers end a report, except 429. Redirects, 1xx, 5xx, 600 and no answer at
  // all do not end it.
  const Case cases[] = {
      {200, true},  {202, true},  {204, true},  {299, true},  {400, true},  {401, true},
      {403, true},  {404, true},  {413, true},  {499, true},  {429, false}, {500, false},
      {502, false}, {503, false}, {301, false}, {100, false}, {600, false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_done_after(c.status), c.done) << (c.status ? *c.status : -1);
  }
}

}  // namespace
}  // namespace vemo::report
