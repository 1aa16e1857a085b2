#pragma once
// server.log: where the reading server's own account of itself goes.

#include <filesystem>
#include <optional>

namespace vemo::shell {

// The log folder's "server.log", else the reader folder's. Creates the folder that holds it
// (mode 0777 before the umask), ignoring failure.
std::filesystem::path choose_server_log(const std::optional<std::filesystem::path>& log_folder,
                                        const std::filesystem::path& reader_root);

// Opens the log for appending, creating it with mode 0666 before the umask. -1 when it cannot.
int open_server_log(const std::filesystem::path& path);

}  // namespace vemo::shell
