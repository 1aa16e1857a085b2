/*
 * The "core:path" manifest has rule permissions for eight path commands. Its default group allows
 * all eight, listed in the group's own order rather than the commands' order.
 */
#include "config/manifests/family_manifests.hpp"
#include "config/manifests/rule_manifest.hpp"

namespace vemo::config {

AccessManifest core_path_manifest() {
  return rule_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                        "resolve", "resolve_directory"},
                       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"});
}

}  // namespace vemo::config
