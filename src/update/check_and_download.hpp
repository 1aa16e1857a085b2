#pragma once
// One update run, the body of the page's update_now: check the release address, describe a newer
// release in the update status and, with download, fetch, verify and keep it for the install.
// Runs go one at a time under the update lock.

#include <chrono>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "update/release.hpp"
#include "update/update_status.hpp"

namespace vemo::update {

// The download watchdog's tick and stall limit; tests shorten them.
struct WatchdogTimings {
  std::chrono::milliseconds period{15'000};
  std::chrono::milliseconds stall_limit{300'000};
};

// Never fails: every outcome is a status copy. Coroutines here take the handle by value: a
// spawned run outlives the caller's temporaries.
rt::Task<UpdateStatus> check_and_download_update(fw::AppHandle app, bool download,
                                                 WatchdogTimings timings = {});

// The release the address names when it is newer, within 10 seconds; nothing otherwise. Touches
// neither the status nor update.log.
rt::Task<std::optional<Release>> fetch_release(fw::AppHandle app);

struct ReleaseNotes {
  std::string notes;
  std::string notes_ar;  // the document's "notes_ar" when it is a JSON string
};
ReleaseNotes release_notes(const Release& release);

// Counts a stall: progress is a change of `received`, or everything announced being in.
class DownloadWatchdog {
 public:
  explicit DownloadWatchdog(rt::Clock::time_point start) : progress_at_(start) {}
  // True when the stall limit has passed since the last tick that saw progress.
  bool stalled(const UpdateStatus& status, rt::Clock::time_point now, rt::Clock::duration limit);

 private:
  std::uint64_t last_seen_ = UINT64_MAX;
  rt::Clock::time_point progress_at_;
};

}  // namespace vemo::update
