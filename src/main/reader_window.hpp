#pragma once
// The application's one window, "reader": created on about:blank with the opening splash, kept on
// allowed addresses by the navigation filter, and pointed at the reader page once the reading
// server is up. An address it cannot load gives way to a page that names the failure and leads
// back to the reader page.

#include <functional>

#include "base/result.hpp"
#include "base/url.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"
#include "main/page_origin_lock.hpp"

namespace vemo::shell {

inline constexpr const char* kReaderWindowTitle = "Vemo One";

// Opens the window with its init script and a filter holding its own clone of the lock. The
// error is the framework's.
Result<fw::Window> create_reader_window(const fw::AppHandle& app,
                                        const PageOriginLock& origin_lock);

// The job to post to the main thread: navigate the window to the page address. A refusal is one
// line on standard error; there is no retry.
std::function<void()> open_reader_page(fw::Window window, Url page_address);

}  // namespace vemo::shell
