#include "update/put_in_place.hpp"

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "update/archive_file.hpp"
#include "update/archive_vetting.hpp"
#include "update/hand_over_files.hpp"
#include "update/replaceability.hpp"
#include "update/update_log.hpp"

namespace vemo::update {

void put_in_place(const fw::AppHandle& app, PendingUpdate pending) {
  // The quit path must know before the archive is read that an administrator prompt may come.
  if (const auto executable = running_executable()) {
    if (const auto bundle = running_app_bundle(*executable);
        bundle && bundle->has_parent_path() && bundle->parent_path() != *bundle) {
      const int probe = probe_folder_writable(bundle->parent_path());
      if (probe == EACCES || probe == EPERM) mark_install_needs_admin();
    }
  }

  Result<void> outcome;
  if (auto bytes = read_archive_file(pending.archive); !bytes) {
    outcome = fail(subst("the download could not be read ({})", bytes.error()));
  } else {
    outcome =
        vet_and_install_download(app, pending.release, app.package_info().semantic_version, *bytes);
  }

  const auto folder = update_folder(app);
  if (!folder) return;
  discard_download(*folder);
  const std::string& version = pending.release.version;
  if (outcome) {
    log_update(app, subst("{}: {} is in place", "restart", version));
    return;
  }
  log_update(app, subst("{}: {} failed: {}", "restart", version, outcome.error()));
  (void)write_atomically(*folder / "install-failed.json",
                         failed_install_json({version, outcome.error()}));
}

}  // namespace vemo::update
