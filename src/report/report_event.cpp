/*
 * Builds the fatal error event for one report and writes it as compact JSON. build_report_event
 * reads the moment's facts (wall clock, a random or clock-based identifier, sysctl's translation
 * flag) into EventFacts and passes them to make_report_event, which adds the config's fields.
 * serialize_report_event walks the JSON itself so that every float, however deep, goes through
 * write_number.
 */
#include "report/report_event.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "report/scrub_message.hpp"
#include "runtime/process.hpp"

namespace vemo::report {

namespace {

// Runs sysctl on every call; only the captured standard output is passed on, and when value_if_ok
// gives nothing the chip reads "x86".
std::string read_chip() {
  const auto ran = rt::run_and_capture("sysctl", {"-n", "sysctl.proc_translated"});
  return chip_from_sysctl_output(
      value_if_ok(ran).transform([](const rt::CapturedOutput& c) { return c.out; }));
}

void write_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Fixed notation without a precision gives the shortest round-trip digits; 400 characters hold
  // the longest such form, 309 integer digits for the largest double or 326 characters for the
  // smallest subnormal.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  // Keeps a float reading as a float: to_chars writes 1700000000.0 as "1700000000", which becomes
  // "1700000000.0", while "1700000000.25" stays as it is.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Each key is escaped by the library's dump, which replaces invalid UTF-8 instead of
        // throwing.
        out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::number_float:
      write_number(out, value.get<double>());
      return;
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace

double report_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Whole seconds and the nanosecond remainder are converted separately, so the fraction comes
  // from a count below one billion: 1700000000 s and 250000000 ns give 1700000000.25.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string make_event_id(const char* random_source) {
  if (auto bytes = read_random_bytes(16, random_source)) return hex_lower(*bytes);
  // The clock as a 128-bit count whose upper half is zero for the next five centuries.
  const std::uint64_t low = unix_nanos() ^ static_cast<std::uint64_t>(::getpid());
  // The fallback keeps the 32-digit form: sixteen '0' digits, then low's sixteen nibbles from the
  // top, so low = 0xff gives thirty '0' digits and then "ff".
  std::string id(16, '0');
  static constexpr char digits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4)
    id += digits[(low >> shift) & 0xF];
  return id;
}

std::string chip_from_sysctl_output(const std::optional<std::string>& output) {
  if (!output) return "x86";
  // Trimming lets a trailing newline still match; "0", an empty answer or anything else gives
  // "x86".
  return trim_white_space(std::string_view(*output)) == "1" ? "apple" : "x86";
}

nlohmann::json make_report_event(const ReportConfig& config, ReportKind kind,
                                 std::string_view message, const EventFacts& facts) {
  using nlohmann::json;
  json exception_value = json::object();
  exception_value["mechanism"] = json{{"handled", false}, {"type", "vemo-shell"}};
  exception_value["type"] = std::string(report_kind_text(kind));
  exception_value["value"] = scrub_message(message);

  json event = json::object();
  event["contexts"] = json{{"os", json{{"name", "macOS"}, {"version", config.os_version}}}};
  event["environment"] = config.environment;
  event["event_id"] = facts.event_id;
  event["exception"] = json{{"values", json::array({exception_value})}};
  event["level"] = "fatal";
  event["platform"] = "native";
  event["release"] = config.release;
  event["tags"] = json{{"app", "mac-shell"}, {"chip", facts.chip}};
  event["timestamp"] = std::isfinite(facts.timestamp) ? json(facts.timestamp) : json(nullptr);
  return event;
}

nlohmann::json build_report_event(ReportKind kind, std::string_view message) {
  const ReportConfig* config = report_config();
  // Without a config there is nothing to build from, so this path panics instead of returning.
  if (config == nullptr) panic("report events are built only while reporting is on");
  return build_report_event(*config, kind, message);
}

nlohmann::json build_report_event(const ReportConfig& config, ReportKind kind,
                                  std::string_view message) {
  EventFacts facts;
  facts.timestamp = report_timestamp();
  facts.event_id = make_event_id();
  facts.chip = read_chip();
  return make_report_event(config, kind, message, facts);
}

std::string serialize_report_event(const nlohmann::json& event) {
  std::string out;
  write_value(out, event);
  return out;
}

}  // namespace vemo::report
