/*
 * Checks that make_report_event turns a ReportConfig, a ReportKind, a message and EventFacts
 * (timestamp, event id, chip) into a JSON event, and that serialize_report_event writes that event
 * in one fixed byte form. build_report_event is checked against facts read from this machine.
 * make_event_id is checked against its random source and its clock fallback, and
 * chip_from_sysctl_output against raw sysctl outputs. sample_config supplies the config for every
 * case, so expected texts can spell out its values.
 */
#include "report/report_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

namespace vemo::report {
namespace {

// Fixed values so the byte-for-byte expectation can spell out os version, release and environment;
// envelope_url and pending_dir appear nowhere in the stored form that test expects.
ReportConfig sample_config() {
  ReportConfig config;
  config.envelope_url = "https://h/api/1/envelope/?sentry_key=k&sentry_version=7";
  config.pending_dir = "/unused";
  config.os_version = "12.7.1";
  config.release = "vemo-one@0.7.2";
  config.environment = "production";
  return config;
}

// An event id is exactly 32 lowercase hex digits, 128 bits written out; an uppercase digit or any
// other length fails.
bool is_event_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ReportEvent, StoredFormByteForByte) {
  const EventFacts facts{1700000000.5, "0123456789abcdef0123456789abcdef", "x86"};
  const auto event = make_report_event(sample_config(), ReportKind::Panic,
                                       "launch:42: index out of bounds", facts);
  // The expected text shows the stored form: keys in alphabetical order at every level, no white
  // space, the message as an unhandled exception's value, level fatal, and the chip as a tag
  // beside app.
  EXPECT_EQ(serialize_report_event(event),
            R"({"contexts":{"os":{"name":"macOS","version":"12.7.1"}},"environment":"production",)"
            R"("event_id":"0123456789abcdef0123456789abcdef","exception":{"values":[{"mechanism":)"
            R"({"handled":false,"type":"vemo-shell"},"type":"Panic","value":"launch:42: index out )"
            R"(of bounds"}]},"level":"fatal","platform":"native","release":"vemo-one@0.7.2",)"
            R"("tags":{"app":"mac-shell","chip":"x86"},"timestamp":1700000000.5})");
}

TEST(ReportEvent, KindsAndScrubbedValue) {
  const EventFacts facts{1.0, std::string(32, 'a'), "apple"};
  struct Case {
    ReportKind kind;
    const char* type;
  };
  for (const auto& c :
       {Case{ReportKind::StartFailed, "StartFailed"}, Case{ReportKind::Panic, "Panic"},
        Case{ReportKind::ServerStopped, "ServerStopped"},
        Case{ReportKind::PythonFellBack, "PythonFellBack"}}) {
    const auto event =
        make_report_event(sample_config(), c.kind, "could not open /Users/me/lib: gone", facts);
    const auto& value = event["exception"]["values"][0];
    EXPECT_EQ(value["type"], c.type);
    // The path and the colon glued to its end become one "<path>" token, so the colon goes with
    // it.
    EXPECT_EQ(value["value"], "could not open <path> gone");
    EXPECT_EQ(event["tags"]["chip"], "apple");
  }
}

TEST(ReportEvent, TimestampInShortestRoundTripFormWithAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // Each value prints with at least one fractional digit and with as few digits as parse back to
  // the same double: 1700000000.123456789 has no exact double, and the nearest one needs only
  // "1700000000.1234567". NaN and infinity have no JSON number form, so they become null.
  const Case cases[] = {
      {1700000000.0, "1700000000.0"},
      {0.0, "0.0"},
      {1700000000.123456789, "1700000000.1234567"},
      {1712345678.25, "1712345678.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "10000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const auto event = make_report_event(sample_config(), ReportKind::Panic, "x",
                                         EventFacts{c.value, std::string(32, '0'), "x86"});
    const std::string text = serialize_report_event(event);
    // The timestamp is the last key in the stored form, so the text must end with it and the
    // closing brace.
    EXPECT_TRUE(text.ends_with(std::string("\"timestamp\":") + c.text + "}")) << text;
  }
}

TEST(ReportEvent, StringsUseStandardEscapingAndRawUtf8) {
  ReportConfig config = sample_config();
  config.os_version = "a\"b\\c\x01\x1f\x7f\xC3\xA9/";
  const auto event = make_report_event(config, ReportKind::Panic, "x",
                                       EventFacts{1.0, std::string(32, '0'), "x86"});
  EXPECT_NE(serialize_report_event(event).find(R"("version":"a\"b\\c\u0001\u001f)"
                                               "\x7f\xC3\xA9/\"}"),
            std::string::npos);
}

TEST(ReportEvent, BuiltFromThisMachine) {
  // sysctl has no proc_translated key here (or is missing): the chip falls back to "x86".
  const auto event = build_report_event(sample_config(), ReportKind::ServerStopped,
                                        "the reading server stopped by itself (signal 9)");
  EXPECT_EQ(event["tags"]["chip"], "x86");
  EXPECT_TRUE(is_event_id(event["event_id"].get<std::string>()));
  // The timestamp comes from the wall clock; within a minute of time(nullptr) allows for a slow
  // run without pinning the exact second.
  EXPECT_LT(std::abs(event["timestamp"].get<double>() - static_cast<double>(std::time(nullptr))),
            60.0);
  EXPECT_EQ(event["exception"]["values"][0]["value"],
            "the reading server stopped by itself (signal 9)");
}

TEST(ReportEvent, EventIdFromTheRandomSourceOrTheClock) {
  const std::string a = make_event_id();
  const std::string b = make_event_id();
  EXPECT_TRUE(is_event_id(a)) << a;
  // Two ids from the random source must differ; equal ones would suggest the source gave nothing.
  EXPECT_NE(a, b);

  // A path that cannot be opened forces the clock fallback.
  const std::string fallback = make_event_id("/nonexistent/random");
  EXPECT_TRUE(is_event_id(fallback)) << fallback;
  // A 128-bit count whose upper half is still zero.
  EXPECT_EQ(fallback.substr(0, 16), std::string(16, '0'));
  EXPECT_NE(fallback.substr(16), std::string(16, '0'));

  // A source that yields fewer than 16 bytes counts as unreadable.
  const std::string short_source = make_event_id("/dev/null");
  // Only the zero upper half is checked; the lower half depends on the clock.
  EXPECT_EQ(short_source.substr(0, 16), std::string(16, '0'));
}

TEST(ReportEvent, ChipFromSysctl) {
  struct Case {
    std::optional<std::string> output;
    const char* chip;
  };
  // Only output that is exactly "1" once surrounding white space is trimmed means apple; no
  // output, "0", empty text, "11" or a non-ASCII byte all give x86.
  const Case cases[] = {
      {std::nullopt, "x86"}, {"1\n", "apple"}, {" 1 ", "apple"}, {"0\n", "x86"},
      {"", "x86"},           {"11", "x86"},    {"\xFF", "x86"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chip_from_sysctl_output(c.output), c.chip);
}

}  // namespace
}  // namespace vemo::report
