#pragma once
// The launch from the reading server's start to the reader page. Every call that reaches past
// this process's own values comes in as a parameter, so the order of the steps and the texts of
// their failures hold the same with or without a window.

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/url.hpp"
#include "main/reader_paths.hpp"
#include "main/spawn_reader_server.hpp"
#include "runtime/process.hpp"

namespace vemo::shell {

struct LaunchCalls {
  std::function<Result<StartedServer>(std::uint16_t port)> spawn_server;
  std::function<void(rt::Child)> register_server;  // as the application's managed state
  std::function<void()> start_watcher;             // the exit watcher, on a thread of its own
  std::function<void(std::string origin)> store_origin;
  // The direct remote-reading service, left to run on its own.
  std::function<void(std::string base_address, std::string token)> start_direct;
  std::function<void(Url page)> post_page;  // to the main thread
  // Shows the failure and ends the process; nothing else is called after it.
  std::function<void(const std::string& title, const std::string& detail)> fail_start;
};

// Starts the server on port 8799, else on any free port (only the second error is shown), then
// registers it, starts the watcher, stores the page origin "{base}/", starts the direct service
// and posts the page "{base}/?t={token}". The base is the announced address in the URL parser's
// normal form; one that is no URL, names a host off this computer or has a query or a fragment
// ends the start before anything is handed it. `paths` names the script and the working library
// in the failure details, which never hold the token nor an announced query or fragment.
void bring_up_reader(const ReaderPaths& paths, const std::string& token, const LaunchCalls& calls);

}  // namespace vemo::shell
