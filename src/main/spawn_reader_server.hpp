#pragma once
// Starting the reading server: each interpreter in turn until one announces its address.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "main/reader_paths.hpp"
#include "main/server_command.hpp"
#include "runtime/process.hpp"

namespace vemo::shell {

struct StartedServer {
  rt::Child child;           // standard output and error are being copied to server.log
  std::string base_address;  // as announced, without trailing slashes
};

inline constexpr std::chrono::seconds kAnnouncementDeadline{30};

// Tries the interpreter candidates with the server's command line and environment, waiting up to
// 30 seconds for each one's announcement and terminating each that fails. A start that needed
// another interpreter than the bundle's own stores a PythonFellBack report and sends it for up
// to 5 seconds on a thread of its own. The error is the last candidate's.
Result<StartedServer> spawn_reader_server(const ReaderPaths& paths, std::uint16_t port,
                                          const std::filesystem::path& server_log,
                                          const std::string& token, const std::string& version);

// The same start with everything spelled out, and without the report.
struct ServerStart {
  std::vector<std::string> candidates;  // never empty: an empty list is a panic
  std::vector<std::string> arguments;
  EnvironmentChanges environment;
  std::filesystem::path server_log;
  bool from_resources = false;
  std::chrono::seconds deadline = kAnnouncementDeadline;
};

struct StartAttempt {
  Result<StartedServer> server;
  // The error of the candidate tried just before the successful one, when that one was not the
  // first of a bundle's list: the message of the PythonFellBack report.
  std::optional<std::string> fell_back;
};

StartAttempt start_reader_server(const ServerStart& start);

}  // namespace vemo::shell
