/*
 * Builds the "event" command family that pages reach through the bridge, with the commands listen,
 * unlisten, emit and emit_to. Each command reads its arguments from the Invocation and checks the
 * event name with is_valid_event_name. It then hands the work to the app core's EventHub or to the
 * public emit and emit_to functions. Page listeners are stored under the calling window's label
 * and page generation, so unlisten only removes a listener registered from the same window for the
 * same event name. Bad arguments come back as Result errors whose message names the argument.
 */
#include "base/text.hpp"
#include "framework/events.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/internal/core_families.hpp"
#include "framework/internal/family.hpp"

namespace vemo::fw::detail {

namespace {

// A failed read passes its own error through unchanged. A name that reads but breaks the name
// rules becomes an "invalid event name ..." error.
Result<std::string> event_name(const Invocation& call) {
  auto name = read_arg<std::string>(call, "event");
  if (name && !is_valid_event_name(*name)) return fail(subst("invalid event name {}", *name));
  return name;
}

// A target is a window label, or an object naming one.
Result<std::string> target_label(const Invocation& call) {
  // Accepts a plain label such as "main" or an object such as {"label": "main"}. Any other shape,
  // including an object whose label is not a string, reaches the error below.
  auto target = read_arg<nlohmann::json>(call, "target");
  if (!target) return fail(target.error());
  if (target->is_string()) return target->get<std::string>();
  if (target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) return label->get<std::string>();
  }
  return fail(
      subst("invalid args `target` for command `{}`: expected a window label", call.command));
}

Result<nlohmann::json> listen_command(Invocation& call) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  VEMO_ARG(nlohmann::json, handler);
  // The handler id is stored exactly as given, integer or string, and is later handed to
  // event_script when the event reaches this page.
  if (!handler.is_number_integer() && !handler.is_string())
    return fail(subst("invalid args `handler` for command `{}`: expected an id", call.command));
  // The new listener's id is the command's result; the page passes it back as eventId to unlisten
  // it.
  return call.app.core().events().listen_page(call.window.label(), *event, handler,
                                              call.page_generation);
}

Result<nlohmann::json> unlisten_command(Invocation& call) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  auto id = read_arg<std::int64_t>(call, "eventId");
  if (!id) return fail(id.error());
  // The bool from unlisten_page is dropped, so an unknown id, or one registered from another
  // window or for another name, still answers null.
  call.app.core().events().unlisten_page(call.window.label(), *event, static_cast<EventId>(*id));
  return nullptr;
}

Result<nlohmann::json> emit_command(Invocation& call) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  // The payload is optional; an absent payload is sent as JSON null.
  auto payload = read_arg<std::optional<nlohmann::json>>(call, "payload");
  if (!payload) return fail(payload.error());
  if (auto sent = emit(call.app, *event, payload->value_or(nullptr)); !sent)
    return fail(sent.error());
  return nullptr;
}

Result<nlohmann::json> emit_to_command(Invocation& call) {
  // The target is read before the event name, so when both are bad the target's error is the one
  // reported.
  auto target = target_label(call);
  if (!target) return fail(target.error());
  auto event = event_name(call);
  if (!event) return fail(event.error());
  auto payload = read_arg<std::optional<nlohmann::json>>(call, "payload");
  if (!payload) return fail(payload.error());
  // Unlike emit, this reaches only the pages of the target window and no application listener.
  if (auto sent = emit_to(call.app, *target, *event, payload->value_or(nullptr)); !sent)
    return fail(sent.error());
  return nullptr;
}

}  // namespace

std::shared_ptr<Plugin> event_family() {
  return std::make_shared<Family>("event", std::map<std::string, CommandBody, std::less<>>{
                                               {"listen", listen_command},
                                               {"unlisten", unlisten_command},
                                               {"emit", emit_command},
                                               {"emit_to", emit_to_command},
                                           });
}

}  // namespace vemo::fw::detail
