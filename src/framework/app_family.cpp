/*
 * Builds the "app" command family: a map from command name to handler, each taking the call's
 * Invocation and giving JSON. Most commands read application details; the listener commands pass
 * the page's event registrations to the core's events, keyed by the calling window's label.
 */
#include <filesystem>

#include "config/names.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/core_families.hpp"
#include "framework/internal/family.hpp"

namespace vemo::fw::detail {

namespace {

// "app" when the executable runs from an application bundle's Contents/MacOS folder.
nlohmann::json bundle_type() {
  // Traced: "/x/Foo.app/Contents/MacOS/Foo" gives "app"; any other layout gives JSON null.
  const std::filesystem::path exe = executable_path();
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app")
    return "app";
  return nullptr;
}

Result<nlohmann::json> register_listener(Invocation& call) {
  VEMO_ARG(std::string, event);
  VEMO_ARG(nlohmann::json, handler);
  // Listening is keyed by the calling window's label and the call's page generation; listen_page's
  // result is the command's answer.
  return call.app.core().events().listen_page(call.window.label(), event, handler,
                                              call.page_generation);
}

Result<nlohmann::json> remove_listener(Invocation& call) {
  VEMO_ARG(std::string, event);
  // The id comes as a signed integer and is cast to EventId; the command answers null whatever
  // unlisten_page did.
  VEMO_ARG(std::int64_t, id);
  call.app.core().events().unlisten_page(call.window.label(), event, static_cast<EventId>(id));
  return nullptr;
}

}  // namespace

std::shared_ptr<Plugin> app_family() {
  // std::less<> lets the map be searched with a string_view without building a string.
  std::map<std::string, CommandBody, std::less<>> commands{
      {"bundle_type", [](Invocation&) -> Result<nlohmann::json> { return bundle_type(); }},
      {"identifier",
       [](Invocation& call) -> Result<nlohmann::json> {
         return call.app.config().bundle_identifier;
       }},
      {"name", [](Invocation& call) -> Result<nlohmann::json> { return call.app.name(); }},
      {"version", [](Invocation& call) -> Result<nlohmann::json> { return call.app.version(); }},
      {config::kToolkitVersionCommand,
       [](Invocation& call) -> Result<nlohmann::json> {
         return call.app.core().backend().toolkit_version();
       }},
      {"supports_multiple_windows", [](Invocation&) -> Result<nlohmann::json> { return true; }},
      {"register_listener", register_listener},
      {"remove_listener", remove_listener},
  };
  return std::make_shared<Family>("app", std::move(commands));
}

}  // namespace vemo::fw::detail
