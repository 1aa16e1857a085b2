/*
 * The "core:webview" manifest has rule permissions for eighteen commands. Its default group allows
 * only four of them: the webview list, the position and size queries, and the devtools toggle.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest core_webview_manifest() {
  return rule_manifest(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
       "webview_show", "webview_size"},
      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
       "allow-internal-toggle-devtools"});
}

}  // namespace vemo::config
