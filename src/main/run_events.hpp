#pragma once
// The application's run-event handler: quitting stops the reading server exactly once (through
// the install routine, so a quit never cuts an update short), and items opened with the
// application wait in the opened list for the page.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/run_event.hpp"

namespace vemo::shell {

inline constexpr const char* kOpenedEvent = "vemo://opened";
inline constexpr std::chrono::seconds kInstallWaitLimit{30};
inline constexpr std::chrono::milliseconds kInstallWaitInterval{50};

// On the main thread, for every run event; acts on exit requests, the final exit and opened
// items, and ignores the rest.
void on_run_event(const fw::AppHandle& app, fw::RunEvent& event);

// The quit thread: runs the install routine without installing and, when it was the first,
// asks for the exit again with the same code (0 when none).
void finish_quit(const fw::AppHandle& app, std::optional<std::int32_t> code);

// The final exit: hides the reader window, then stops the server under the install lock when the
// lock is free, or waits (polling every `interval`, at most `limit`) while an install holds it
// until it is done or needs administrator rights.
void final_exit(const fw::AppHandle& app, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration interval);

// The local path a file URL names (host empty or "localhost"), percent-decoded; nothing for
// another scheme, another host, or a path holding NUL.
std::optional<std::string> file_url_to_path(std::string_view url);

// The paths of the URLs that convert, in order, each as text with bytes that are not UTF-8
// replaced by U+FFFD.
std::vector<std::string> opened_paths(const std::vector<std::string>& urls);

// Opened items: adds the paths to the opened list and tells the page how many came (counted
// before repeats are dropped). Nothing happens when no URL converts.
void take_in_opened(const fw::AppHandle& app, const std::vector<std::string>& urls);

}  // namespace vemo::shell
