#include "update/update_commands.hpp"

#include "update/check_and_download.hpp"
#include "update/update_status.hpp"

namespace vemo::update {

namespace {

nlohmann::ordered_json as_json(const UpdateStatus& status) {
  // The text keeps the field order and the escaping the page relies on.
  return nlohmann::ordered_json::parse(update_status_json(status));
}

}  // namespace

nlohmann::ordered_json update_state_command(const fw::AppHandle& app) {
  if (!config::updater_configured(app.config())) return as_json(unconfigured_status());
  const std::string running = app.package_info().semantic_version.text();
  return as_json(update_status_change([&](UpdateStatus& s) { s.current = running; }));
}

rt::Task<nlohmann::ordered_json> update_now_command(fw::AppHandle app, bool download) {
  co_return as_json(co_await check_and_download_update(app, download));
}

}  // namespace vemo::update
