/*
 * Runs one update check and, when asked, one download. Under a process-wide async lock it resets
 * the update status, checks the release address, describes any newer release, and stops when this
 * copy cannot be replaced. Otherwise it checks again with a longer-lived updater and keeps the
 * download in the update folder, under a folder lock shared with other copies of the app. A
 * download kept from an earlier run, matched by version and signature against the configured
 * public key, is reused instead. The download runs in a spawned task; a watchdog polls it once a
 * period and aborts it when the received byte count stops moving.
 */
#include "update/check_and_download.hpp"

#include <filesystem>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "update/hand_over_files.hpp"
#include "update/install_state.hpp"
#include "update/replaceability.hpp"
#include "update/update_folder_lock.hpp"
#include "update/update_log.hpp"
#include "update/updater.hpp"

namespace vemo::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckTimeout = 60s;
// Six hours: the download updater's own limit. A download that stops moving is caught much sooner
// by the watchdog.
constexpr auto kDownloadTimeout = 21'600s;
constexpr auto kSecondCheckLimit = 60s;
constexpr auto kQuickTimeout = 10s;
constexpr auto kFolderLockInterval = 100ms;

// Made on first use and never destroyed, so a run still holding it at exit never finds it gone.
rt::AsyncMutex& update_lock() {
  static auto* lock = new rt::AsyncMutex;
  return *lock;
}

Result<Updater> make_updater(const fw::AppHandle& app, std::chrono::milliseconds timeout) {
  const auto& plugins = app.config().plugins;
  const auto section = plugins.find("updater");
  if (section == plugins.end()) return fail("the configuration has no updater section");
  return Updater::make(section->second, timeout);
}

// A null state leaves the present state as it is; the second check passes null so that
// "downloading" stays.
void describe_release(const Release& release, const char* state) {
  auto notes = release_notes(release);
  update_status_change([&](UpdateStatus& s) {
    s.version = release.version;
    s.notes = std::move(notes.notes);
    s.notes_ar = std::move(notes.notes_ar);
    if (state) s.state = state;
  });
}

UpdateStatus set_current() {
  return update_status_change([](UpdateStatus& s) { s.state = "current"; });
}

// Writes update.bin, then its record; the first failure's system text.
Result<void> keep_download(const fs::path& folder, const Release& release,
                           const std::string& body) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(error.message());
  // The record is written only after update.bin succeeded, so a record on disk comes with a
  // complete body.
  if (auto written = write_atomically(folder / "update.bin", body); !written) return written;
  return write_atomically(folder / "update.json",
                          kept_download_json({release.version, release.signature}));
}

// The download raced by the watchdog; nothing when the watchdog finished first.
rt::Task<std::optional<UpdaterResult<std::string>>> download_watched(Updater updater,
                                                                     Release release,
                                                                     WatchdogTimings timings) {
  // Each piece adds to received, and total takes the announced size, or 0 when unknown. The
  // watchdog reads both back through the status.
  auto progress = [](std::uint64_t piece, std::optional<std::uint64_t> total) {
    update_status_change([&](UpdateStatus& s) {
      s.received += piece;
      s.total = total.value_or(0);
    });
  };
  // The task owns its copy of the updater, so an aborted run leaves it nothing dangling.
  auto handle = rt::spawn([updater, release = std::move(release), progress] {
    return updater.download(release, progress);
  });
  // A run that is itself aborted takes its download along.
  struct AbortOnExit {
    const rt::JoinHandle<UpdaterResult<std::string>>& handle;
    ~AbortOnExit() { handle.abort(); }
  } abort_on_exit{handle};

  DownloadWatchdog watchdog(rt::Clock::now());
  for (;;) {
    // Each wait lasts at most one period. A timeout gives nothing and passes to the watchdog,
    // while a joined task without a value counts as an error not from the HTTP client.
    auto joined = co_await rt::with_timeout(handle.join(), timings.period);
    if (joined) {
      if (!*joined)
        co_return UpdaterResult<std::string>(
            std::unexpected(UpdaterError{false, "the download ended unexpectedly"}));
      co_return std::move(**joined);
    }
    if (watchdog.stalled(update_status_get(), rt::Clock::now(), timings.stall_limit)) {
      // The task is joined after the abort, so no download keeps reporting progress after this run
      // returns.
      handle.abort();
      co_await handle.join();
      co_return std::nullopt;
    }
  }
}

}  // namespace

bool DownloadWatchdog::stalled(const UpdateStatus& status, rt::Clock::time_point now,
                               rt::Clock::duration limit) {
  // last_seen_ starts at UINT64_MAX, so the first tick always counts as progress. Having
  // everything announced also counts, so a finished transfer waiting to join is never aborted. For
  // example, with a limit of 300 s, received staying at 5000 from 100 s to 400 s gives a stall at
  // 400 s.
  if (status.received != last_seen_ || (status.total > 0 && status.received >= status.total)) {
    last_seen_ = status.received;
    progress_at_ = now;
    return false;
  }
  return now - progress_at_ >= limit;
}

ReleaseNotes release_notes(const Release& release) {
  ReleaseNotes out{release.notes, {}};
  // notes_ar is filled only when the document is an object and the field is a string; otherwise it
  // stays empty.
  if (release.document.is_object()) {
    const auto it = release.document.find("notes_ar");
    if (it != release.document.end() && it->is_string()) out.notes_ar = it->get<std::string>();
  }
  return out;
}

rt::Task<std::optional<Release>> fetch_release(fw::AppHandle app) {
  auto updater = make_updater(app, kQuickTimeout);
  if (!updater) co_return std::nullopt;
  auto checked =
      co_await rt::with_timeout(updater->check(app.package_info().semantic_version), kQuickTimeout);
  // Three layers each give nothing: the timeout passed, the updater failed, or no newer release.
  if (!checked || !*checked || !**checked) co_return std::nullopt;
  co_return std::move(***checked);
}

rt::Task<UpdateStatus> check_and_download_update(fw::AppHandle app, bool download,
                                                 WatchdogTimings timings) {
  // An unconfigured app returns before taking the lock, so it never waits behind a run.
  if (!config::updater_configured(app.config())) co_return unconfigured_status();

  auto guard = co_await update_lock().lock();
  const auto& running_version = app.package_info().semantic_version;
  const std::string running = running_version.text();

  // A run that finds "ready" returns that status untouched, so the pending install it describes is
  // not reset.
  if (auto now = update_status_change([&](UpdateStatus& s) { s.current = running; });
      std::string_view(now.state) == "ready") {
    co_return now;
  }

  // The whole status is replaced, which clears an earlier error, progress and release.
  update_status_change([&](UpdateStatus& s) {
    s = UpdateStatus{};
    s.current = running;
    s.state = "checking";
  });

  auto checker = make_updater(app, kCheckTimeout);
  if (!checker) {
    co_return report_update_failure(app, running, "check",
                                    subst("the updater could not start ({})", checker.error()));
  }
  auto first = co_await checker->check(running_version);
  if (!first) {
    // Errors from the HTTP client count as unreachable; any other error counts as a failure of the
    // check.
    if (first.error().from_http_client) {
      co_return report_update_unreachable(
          app, running, subst("could not reach the release address ({})", first.error().text));
    }
    co_return report_update_failure(
        app, running, "check", subst("the release could not be read ({})", first.error().text));
  }
  if (!*first) {
    log_update(app, subst("check: {} is up to date", running));
    // Not while another copy of the app holds the update folder: its install may be reading the
    // kept download. Not waiting for it, the set-up of a later launch discards it.
    if (const auto folder = update_folder(app)) {
      // Both must hold: the attempt worked, and the lock was actually taken.
      if (const auto lock = try_lock_update_folder(*folder); lock && *lock) {
        discard_download(*folder);
      }
    }
    co_return set_current();
  }

  Release release = std::move(**first);
  log_update(app, subst("check: {} -> {}", running, release.version));
  describe_release(release, download ? "downloading" : "available");

  // Checked after the release is described, so the "misplaced" status still shows the newer
  // version.
  if (const auto reason = check_replaceable()) {
    log_update(app, subst("{} not downloaded: this copy can't be replaced where it runs ({})",
                          release.version, *reason));
    co_return update_status_change([&](UpdateStatus& s) {
      s.state = "misplaced";
      s.error = *reason;
    });
  }
  if (!download) co_return update_status_get();

  auto downloader = make_updater(app, kDownloadTimeout);
  if (!downloader) {
    co_return report_update_failure(app, running, "check",
                                    subst("the updater could not start ({})", downloader.error()));
  }
  // A second check, with the download updater, limited to 60 s in all. Its release replaces the
  // first one, and no newer release now ends the run as current.
  auto second = co_await rt::with_timeout(downloader->check(running_version), kSecondCheckLimit);
  if (!second) {
    co_return report_update_unreachable(app, running, "the release address did not answer in time");
  }
  auto& checked = *second;
  if (!checked) {
    if (checked.error().from_http_client) {
      co_return report_update_unreachable(
          app, running, subst("could not reach the release address ({})", checked.error().text));
    }
    co_return report_update_failure(
        app, running, "check", subst("the release could not be read ({})", checked.error().text));
  }
  if (!*checked) co_return set_current();
  release = std::move(**checked);
  describe_release(release, nullptr);

  const auto folder = update_folder(app);
  if (!folder) {
    co_return report_update_failure(app, running, "keep",
                                    "the app has no cache folder to keep the download in");
  }
  const auto pubkey = config::updater_pubkey(app.config());
  if (!pubkey) co_return report_update_failure(app, running, "download", pubkey.error());

  // Another copy of the app may be downloading into this folder or installing from it: wait for
  // it as for a run of this one. Its kept download then serves this run as well.
  std::error_code ignored;  // a folder that cannot be made fails the lock
  fs::create_directories(*folder, ignored);
  auto folder_lock = co_await lock_update_folder_async(*folder, kFolderLockInterval);
  if (!folder_lock) {
    co_return report_update_failure(
        app, running, "keep",
        subst("the update folder could not be locked ({})", folder_lock.error()));
  }

  // The size only feeds the status; an unreadable size counts as 0 rather than failing a usable
  // download.
  if (auto kept = find_kept_download(*folder, *pubkey, release.version, release.signature)) {
    std::error_code error;
    auto size = fs::file_size(*kept, error);
    if (error) size = 0;
    log_update(app, subst("download of {} kept from an earlier run; put in place at the restart "
                          "or the next launch",
                          release.version));
    put_pending_install({release, *kept});
    co_return update_status_ready_with_size(size);
  }

  // Anything stale is discarded while the folder lock is held, before the new download starts.
  discard_download(*folder);
  auto body = co_await download_watched(*downloader, release, timings);
  // Nothing here means the watchdog aborted a stalled download.
  if (!body) co_return report_update_unreachable(app, running, "the download stopped moving");
  if (!*body) {
    if (body->error().from_http_client) {
      co_return report_update_unreachable(app, running,
                                          subst("the download stopped ({})", body->error().text));
    }
    co_return report_update_failure(app, running, "download",
                                    subst("the download was refused ({})", body->error().text));
  }

  if (auto kept = keep_download(*folder, release, **body); !kept) {
    co_return report_update_failure(app, running, "keep",
                                    subst("the download could not be kept ({})", kept.error()));
  }
  log_update(
      app, subst("downloaded {}; put in place at the restart or the next launch", release.version));
  // The pending install points at the body just kept in the update folder.
  put_pending_install({release, *folder / "update.bin"});
  co_return update_status_ready();
}

}  // namespace vemo::update
