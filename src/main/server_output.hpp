#pragma once
// The reading server's two output streams: both copied line by line into server.log, standard
// output also watched for the announcement of the server's address.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/announcement_channel.hpp"
#include "runtime/process.hpp"

namespace vemo::shell {

inline constexpr std::string_view kAnnouncementPrefix = "Vemo Reader prototype: ";
inline constexpr std::string_view kStoppedBeforeAnnouncing =
    "the server stopped before it announced an address";
// A longer line is cut at a character boundary: the log gets its start and this mark, and only
// its start is examined for the announcement. The dropped part still counts for the UTF-8 rule.
inline constexpr std::size_t kServerLineByteLimit = 64 * 1024;
inline constexpr std::string_view kLineCutMark = "… [line cut]";

// The base address a standard-output line announces (its "http://" word without trailing
// slashes), or nothing when the line is no announcement or its word names no host.
std::optional<std::string> parse_announcement(std::string_view line);

// Standard output: each line goes to the log without its trailing white space and is examined
// for the announcement; reading goes on after one. At the end of the stream, a read error or a
// line that is not UTF-8, sends kStoppedBeforeAnnouncing. The pipe is closed on return.
void read_server_output(AnnouncementSender sender, const std::filesystem::path& log,
                        rt::OwnedFd pipe);

// Standard error: each line goes to the log without only its line ending. Stops like
// read_server_output, without announcing anything. The pipe is closed on return.
void read_server_errors(const std::filesystem::path& log, rt::OwnedFd pipe);

// Starts the standard-error reader, then the standard-output reader, each on a detached thread.
// A thread that cannot be created is a panic.
void start_output_readers(const std::filesystem::path& log, rt::OwnedFd stdout_pipe,
                          rt::OwnedFd stderr_pipe, AnnouncementSender sender);

}  // namespace vemo::shell
