/*
 * Assembles the Context once at start: the configuration, the given assets moved into owned
 * storage, the package details, the access manifests, the grant table and the embedded window
 * icon.
 */
#include "config/context.hpp"

#include "config/embedded_assets.hpp"
#include "config/grant_table.hpp"
#include "config/manifests.hpp"
#include "config/required.hpp"

namespace vemo::config {

Context build_context(PageAssets assets) {
  Context context;
  context.configuration = make_app_config();
  context.assets = std::make_unique<PageAssets>(std::move(assets));
  context.package_details = required(make_package_details());
  context.access_rules.manifests = build_manifests();
  context.access_rules.grant_table = build_grant_table();
  context.window_icon = embedded_window_icon();
  return context;
}

}  // namespace vemo::config
