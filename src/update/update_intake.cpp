#include "update/update_intake.hpp"

#include <filesystem>

#include "update/hand_over_files.hpp"
#include "update/update_folder_lock.hpp"
#include "update/update_status.hpp"

namespace vemo::update {

void take_update_leftovers(const fw::AppHandle& app) {
  const auto folder = update_folder(app);
  if (!folder) return;
  const auto& running = app.package_info().semantic_version;
  // Another copy of the app may be putting the kept download in place right now, or have just
  // recorded its failure for its own next launch: nothing here while it holds the update folder.
  // Not waiting for it, both wait for a later launch. A lock file that cannot be opened orders
  // nothing, and the record is still shown.
  const auto lock = try_lock_update_folder(*folder);
  if (lock && !*lock) return;
  if (lock && !kept_download_if_newer(*folder, running)) discard_download(*folder);

  const auto failed = read_failed_install(*folder);
  std::error_code ignored;
  std::filesystem::remove(*folder / "install-failed.json", ignored);
  if (!failed || !is_newer_version(running, failed->version)) return;
  update_status_change([&](UpdateStatus& s) {
    s.state = "failed";
    s.step = "install";
    s.version = failed->version;
    s.error = failed->error;
  });
}

}  // namespace vemo::update
