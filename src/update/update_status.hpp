#pragma once
// The process-wide update status the page reads. One record behind one mutex; every reader and
// setter works under that mutex and hands out a full copy, so a copy never changes afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"

namespace vemo::update {

struct UpdateStatus {
  const char* state = "idle";
  std::string current;
  std::string version;
  std::string notes;
  std::string notes_ar;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  const char* step = "";
  std::string error;
};

// The answer for a configuration without an updater section; never stored.
UpdateStatus unconfigured_status();

UpdateStatus update_status_get();
// Runs the change under the lock and returns a copy taken under the same lock. The change must
// not block or take another lock.
UpdateStatus update_status_change(const std::function<void(UpdateStatus&)>& change);

UpdateStatus update_status_ready();
UpdateStatus update_status_ready_with_size(std::uint64_t size);

// Each writes its update.log line first ("failed for {} at the {}: {}" / "no answer for {}: {}"),
// then sets the state and error; every other field stays.
UpdateStatus report_update_failure(const fw::AppHandle& app, std::string_view running,
                                   const char* step, std::string error);
UpdateStatus report_update_unreachable(const fw::AppHandle& app, std::string_view running,
                                       std::string error);

// One compact JSON object, keys in field order; texts escaped as the page expects.
std::string update_status_json(const UpdateStatus& status);

// Escapes a text as a JSON string literal (quotes included) by the same rule.
std::string json_string(std::string_view text);

}  // namespace vemo::update
