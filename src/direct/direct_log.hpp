#pragma once
// direct.log: the plain-text diagnostic log of direct remote reading, kept in
// "$HOME/Library/Application Support/Vemo/direct.log". One line per event: "{seconds} {message}\n".
// Nothing here ever reports a failure: a line that cannot be written is lost.

#include <string_view>

namespace vemo::direct {

// Appends one line. A file grown past 1,000,000 bytes is deleted first, so the line starts a new
// one. Nothing is written when HOME is unset or not UTF-8, or when direct.log is a symbolic link
// or anything but a regular file.
void direct_log(std::string_view message);

// Writes the message through direct_log unless it equals the last message written through this
// function (process-wide; the memory starts empty), so a repeated status is written once.
void direct_log_changed(std::string_view message);

}  // namespace vemo::direct
