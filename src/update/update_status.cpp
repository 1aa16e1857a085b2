/*
 * Keeps the single process-wide update status behind a mutex and renders it as the page's JSON.
 * Every read and write goes through update_status_change, which applies a change under the lock
 * and returns a copy, so no caller keeps a reference into the shared status. The report functions
 * first append a line to update.log and then change the status. The JSON is built by hand so its
 * members always come out in the same fixed order.
 */
#include "update/update_status.hpp"

#include <mutex>

#include "base/text.hpp"
#include "update/update_log.hpp"

namespace vemo::update {
namespace {

struct StatusSlot {
  std::mutex mutex;
  UpdateStatus status;
};

StatusSlot& slot() {
  static auto* s = new StatusSlot;  // never destroyed: detached tasks may outlive main
  return *s;
}

}  // namespace

UpdateStatus unconfigured_status() {
  UpdateStatus status;
  status.state = "unconfigured";
  return status;
}

UpdateStatus update_status_get() {
  // An empty change makes a read take the same lock and return a consistent copy.
  return update_status_change([](UpdateStatus&) {});
}

UpdateStatus update_status_change(const std::function<void(UpdateStatus&)>& change) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  change(s.status);
  return s.status;
}

UpdateStatus update_status_ready() {
  return update_status_change([](UpdateStatus& s) { s.state = "ready"; });
}

UpdateStatus update_status_ready_with_size(std::uint64_t size) {
  return update_status_change([size](UpdateStatus& s) {
    s.state = "ready";
    s.received = size;
    s.total = size;
  });
}

UpdateStatus report_update_failure(const fw::AppHandle& app, std::string_view running,
                                   const char* step, std::string error) {
  log_update(app, subst("failed for {} at the {}: {}", running, step, error));
  // Fields other than state, step and error keep whatever an earlier change left, such as version.
  return update_status_change([&](UpdateStatus& s) {
    s.state = "failed";
    s.step = step;
    s.error = std::move(error);
  });
}

UpdateStatus report_update_unreachable(const fw::AppHandle& app, std::string_view running,
                                       std::string error) {
  log_update(app, subst("no answer for {}: {}", running, error));
  return update_status_change([&](UpdateStatus& s) {
    s.state = "unreachable";
    s.error = std::move(error);
  });
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The reserve covers the two quotes around text that needs no escapes; escapes only grow it
  // further.
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string update_status_json(const UpdateStatus& s) {
  std::string out = "{\"state\":" + json_string(s.state);
  out += ",\"current\":" + json_string(s.current);
  out += ",\"version\":" + json_string(s.version);
  out += ",\"notes\":" + json_string(s.notes);
  out += ",\"notes_ar\":" + json_string(s.notes_ar);
  // The counts are written as bare numbers, not as strings.
  out += ",\"received\":" + std::to_string(s.received);
  out += ",\"total\":" + std::to_string(s.total);
  out += ",\"step\":" + json_string(s.step);
  out += ",\"error\":" + json_string(s.error);
  out += '}';
  return out;
}

}  // namespace vemo::update
