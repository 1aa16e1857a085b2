/*
 * Registers the "path" command family. Each command reads its arguments with VEMO_ARG, hands them
 * to the lexical path operations and returns their text or flag as the JSON answer, or their error
 * as a failure. Only resolve_directory and resolve depend on the environment: the per-user folders
 * and the process's current folder.
 */
#include <filesystem>

#include "base/text.hpp"
#include "framework/internal/core_families.hpp"
#include "framework/internal/family.hpp"
#include "framework/internal/path_ops.hpp"
#include "framework/paths.hpp"

namespace vemo::fw::detail {

namespace {

// The base folders a page may name, each as the per-user folders give it.
Result<std::filesystem::path> base_folder(const AppHandle& app, const std::string& name) {
  // Only these four names are accepted; any other, including one that differs in case, fails with
  // "unknown base directory".
  if (name == "home") return home_dir();
  if (name == "appData") return app_data_dir(app);
  if (name == "appCache") return app_cache_dir(app);
  if (name == "appLog") return app_log_dir(app);
  return fail(subst("unknown base directory {}", name));
}

Result<nlohmann::json> resolve_directory(Invocation& call) {
  VEMO_ARG(std::string, directory);
  VEMO_ARG(std::optional<std::string>, path);
  auto base = base_folder(call.app, directory);
  if (!base) return fail(base.error());
  // An absent or empty path answers the base folder itself, without going through path_under.
  if (!path || path->empty()) return base->string();
  // path_under refuses an absolute path or one that climbs above the base: "logs/../x" gives the
  // base joined with "x", "../x" fails.
  auto under = path_under(*base, *path);
  if (!under) return fail(under.error());
  return *under;
}

Result<nlohmann::json> resolve(Invocation& call) {
  VEMO_ARG(std::vector<std::string>, paths);
  std::error_code ec;
  // The folder is read on each call, so a change of the process's current folder shows in later
  // answers.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(subst("could not read the current folder: {}", ec.message()));
  return resolve_paths(paths, cwd);
}

// Passes an error through unchanged, or wraps the text as a JSON string.
Result<nlohmann::json> as_json(Result<std::string> text) {
  if (!text) return fail(text.error());
  return *text;
}

}  // namespace

std::shared_ptr<Plugin> path_family() {
  std::map<std::string, CommandBody, std::less<>> commands{
      {"resolve_directory", resolve_directory},
      {"resolve", resolve},
      {"normalize",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::string, path);
         // normalize and join cannot fail; their text is returned directly as the answer.
         return normalize_path(path);
       }},
      {"join",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::vector<std::string>, paths);
         return join_paths(paths);
       }},
      {"dirname",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::string, path);
         return as_json(path_dirname(path));
       }},
      {"extname",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::string, path);
         return as_json(path_extname(path));
       }},
      {"basename",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::string, path);
         VEMO_ARG(std::optional<std::string>, ext);
         return as_json(path_basename(path, ext));
       }},
      {"is_absolute",
       [](Invocation& call) -> Result<nlohmann::json> {
         VEMO_ARG(std::string, path);
         return path_is_absolute(path);
       }},
  };
  return std::make_shared<Family>("path", std::move(commands));
}

}  // namespace vemo::fw::detail
