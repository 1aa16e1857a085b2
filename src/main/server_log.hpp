#pragma once
// server.log: where the reading server's own account of itself goes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vemo::shell {

// A log larger than this starts over before the next line, so a chatty server cannot fill the
// disk: the file stays below the limit plus one line.
inline constexpr std::uintmax_t kServerLogByteLimit = 10'000'000;

// The log folder's "server.log", else the reader folder's. Creates the folder that holds it
// (mode 0777 before the umask), ignoring failure.
std::filesystem::path choose_server_log(const std::optional<std::filesystem::path>& log_folder,
                                        const std::filesystem::path& reader_root);

// Opens the log for appending, creating it with mode 0666 before the umask. -1 when it cannot,
// and when the path is a link or not a regular file (a FIFO would block the writer for good).
int open_server_log(const std::filesystem::path& path);

// Appends one line and a line feed in a single write, so writers interleave by whole lines.
// A log above kServerLogByteLimit is emptied first; it is emptied rather than replaced because
// every writer holds it open. Failures are ignored.
void append_server_log_line(int fd, std::string_view text);

}  // namespace vemo::shell
