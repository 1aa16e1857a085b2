#pragma once
// The page's nine commands. The framework hands a call here only after the access rules admitted
// it; names are matched exactly, and a name that matches none is left to the framework's own
// refusal. Inline commands answer before the handler returns; the others run as detached tasks
// on the async run time and answer when they end.

#include <string>

#include "framework/command.hpp"
#include "main/open_external.hpp"

namespace vemo::shell {

inline constexpr const char* kRestartLogLine =
    "restart: the reading server stops, then the update is put in place";

// What the commands reach outside the process; tests put recorders here.
struct CommandPorts {
  ExternalOpener open_external = open_with_desktop;
  void (*ask_local_network)() = nullptr;  // the real probe when null
};

// The handler installed in the framework.
bool invoke_handler(fw::Invocation& call);

// The same with the outside reached through `ports`.
bool handle_page_command(fw::Invocation& call, const CommandPorts& ports);

}  // namespace vemo::shell
