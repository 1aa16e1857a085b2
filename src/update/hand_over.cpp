/*
 * Puts a kept update in place at launch, before the reading server starts, and stops quietly at
 * the first check that fails. First the unpack leftovers are cleared. Then the updater must be
 * configured, the update folder known and the kept record newer than this build. This copy must be
 * replaceable where it runs, and the release address, fetched again, must name the same version
 * and signature. Only then is the reader window told, the release handed to the pending slot and
 * the once-per-process install routine run under the install lock.
 */
#include "update/hand_over.hpp"

#include "base/text.hpp"
#include "framework/window.hpp"
#include "update/check_and_download.hpp"
#include "update/hand_over_files.hpp"
#include "update/install_state.hpp"
#include "update/replaceability.hpp"
#include "update/unpack_folder.hpp"
#include "update/update_log.hpp"
#include "update/update_status.hpp"

namespace vemo::update {

void hand_over_kept_update(const fw::AppHandle& app, const HandOverSteps& shell) {
  // This runs before every other check, so leftovers are cleared even when no update is kept.
  clear_unpack_leftovers(temporary_folder());
  if (!config::updater_configured(app.config())) return;
  const auto folder = update_folder(app);
  if (!folder) return;
  const auto kept = kept_download_if_newer(*folder, app.package_info().semantic_version);
  if (!kept) return;

  if (const auto reason = check_replaceable()) {
    log_update(app, subst("launch: {} not put in place: this copy can't be replaced where it runs "
                          "({})",
                          kept->version, *reason));
    return;
  }
  // fetch_release bounds itself to about 10 seconds; the deadline only guards against a stuck
  // run time.
  auto release = rt::block_on(fetch_release(app), std::chrono::seconds(30));
  // The release is refused when the fetch failed or timed out, when it named no release, or when
  // its version or signature differs from the kept record's.
  if (!release || !*release || (*release)->version != kept->version ||
      (*release)->signature != kept->signature) {
    log_update(app, subst("launch: {} kept, not put in place: the release address did not name it",
                          kept->version));
    return;
  }
  log_update(app,
             subst("launch: {} is put in place before the reading server starts", kept->version));

  // The install goes on without a reader window; the script's result is ignored.
  if (const auto window = app.get_window("reader")) {
    // json_string escapes every character JSON needs, and U+2028/U+2029 pass as they are, which
    // scripts accept.
    (void)window->eval(
        subst("window.__vemoInstalling = {}; if (window.__vemoSay) "
              "window.__vemoSay();",
              json_string(kept->version)));
  }
  put_pending_install({std::move(**release), *folder / "update.bin"});
  // True only when this call ran the install routine, whatever put_in_place did; false when
  // another caller already ran it, and the launch then goes on.
  if (install_with_lock(app, true, shell.stop_reader_server)) {
    shell.save_opened_list(app);
    app.restart();
  }
}

}  // namespace vemo::update
