#include "update/put_in_place.hpp"

#include <cerrno>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "update/archive_file.hpp"
#include "update/archive_vetting.hpp"
#include "update/hand_over_files.hpp"
#include "update/replaceability.hpp"
#include "update/update_folder_lock.hpp"
#include "update/update_log.hpp"

namespace vemo::update {

namespace {

// Whether the kept record still names the pending release: a copy that installed it or went on
// to another release has changed or removed it.
bool names_release(const std::optional<KeptDownload>& kept, const Release& release) {
  return kept && kept->version == release.version && kept->signature == release.signature;
}

}  // namespace

void put_in_place(const fw::AppHandle& app, PendingUpdate pending, FolderWait wait) {
  // The quit path must know before the archive is read that an administrator prompt may come.
  if (const auto executable = running_executable()) {
    if (const auto bundle = running_app_bundle(*executable);
        bundle && bundle->has_parent_path() && bundle->parent_path() != *bundle) {
      const int probe = probe_folder_writable(bundle->parent_path());
      if (probe == EACCES || probe == EPERM) mark_install_needs_admin();
    }
  }

  const auto folder = update_folder(app);
  const std::string& version = pending.release.version;
  Result<InPlace> outcome = InPlace{};
  // Another copy of the app may be keeping a download here or putting this one in place.
  std::optional<UpdateFolderLock> folder_lock;
  if (folder) {
    auto locked = lock_update_folder(*folder, wait.limit, wait.interval);
    if (!locked) {
      outcome = fail(subst("the update folder could not be locked ({})", locked.error()));
    } else if (!*locked) {
      log_update(app, subst("{}: {} not put in place: another copy of the app holds the update "
                            "folder",
                            "restart", version));
      return;
    } else {
      folder_lock = std::move(**locked);
      if (!names_release(read_kept_download(*folder), pending.release)) {
        log_update(app, subst("{}: {} not put in place: another copy of the app took the kept "
                              "download",
                              "restart", version));
        return;
      }
    }
  }
  if (outcome) {
    if (auto bytes = read_archive_file(pending.archive); !bytes) {
      outcome = fail(subst("the download could not be read ({})", bytes.error()));
    } else {
      // What the step with administrator rights wrote last comes before the outcome's line.
      const auto step_line = [&app](std::string_view line) {
        log_update(app, subst("{}: administrator step: {}", "restart", line));
      };
      outcome = vet_and_install_download(app, pending.release, app.package_info().semantic_version,
                                         *bytes, step_line);
    }
  }

  if (!folder) return;
  discard_download(*folder);
  if (outcome && outcome->old_bundle_kept) {
    // The update itself succeeded: nothing to record as failed.
    log_update(app, subst("{}: {} is in place; the old bundle could not be removed: {}", "restart",
                          version, *outcome->old_bundle_kept));
    return;
  }
  if (outcome) {
    log_update(app, subst("{}: {} is in place", "restart", version));
    return;
  }
  log_update(app, subst("{}: {} failed: {}", "restart", version, outcome.error()));
  (void)write_atomically(*folder / "install-failed.json",
                         failed_install_json({version, outcome.error()}));
}

}  // namespace vemo::update
