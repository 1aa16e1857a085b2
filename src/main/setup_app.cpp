/*
 * Runs the set-up steps in a fixed order: it takes back handed-over items and update leftovers,
 * configures reports, and opens the reader window. Only then does it pass the window to a detached
 * launch thread.
 */
#include "main/setup_app.hpp"

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "framework/paths.hpp"
#include "main/built_in_values.hpp"
#include "main/launch_sequence.hpp"
#include "main/opened_intake.hpp"
#include "main/opened_list.hpp"
#include "main/reader_window.hpp"
#include "report/configure_reports.hpp"
#include "update/update_intake.hpp"

namespace vemo::shell {

Result<void> setup_app(const PageOriginLock& origin_lock, const fw::AppHandle& app) {
  // Without a cache folder, the handed-over items are not taken back, and setup goes on
  // regardless.
  if (const auto cache = fw::app_cache_dir(app)) add_opened_items(take_opened_file(*cache));
  update::take_update_leftovers(app);

  report::configure_reports(app,
                            {.dsn = env_or_default("VEMO_SENTRY_DSN"), .public_mode = is_public()});

  auto window = create_reader_window(app, origin_lock);
  if (!window) return fail(window.error());

  auto launched = spawn_thread(
      [app, window = *window, origin_lock] { launch_sequence(app, window, origin_lock); });
  if (!launched) panic("failed to spawn thread");
  return {};
}

}  // namespace vemo::shell
