/*
 * Builds the reader window with a fixed size, a start-time init script, and navigation and
 * load-failure callbacks. Each callback captures its own copy of the origin lock, so it sees the
 * origin the launch stores later. open_reader_page packages the later navigation as a job.
 */
#include "main/reader_window.hpp"

#include <cstdio>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "config/names.hpp"
#include "main/init_script.hpp"
#include "main/load_failure_page.hpp"
#include "main/navigation_filter.hpp"
#include "main/start_time.hpp"

namespace vemo::shell {

Result<fw::Window> create_reader_window(const fw::AppHandle& app,
                                        const PageOriginLock& origin_lock) {
  const auto first = Url::parse("about:blank");
  // Parsing this fixed literal cannot fail; the panic only guards that invariant.
  if (!first) panic("about:blank is a URL");
  return fw::WindowBuilder(config::kReaderWindowLabel)
      .url(first->href())
      .title(kReaderWindowTitle)
      .inner_size(1180, 820)
      .min_inner_size(900, 560)
      .initialization_script(reader_init_script(StartTime::text()))
      .on_navigation([origin_lock](const std::string& address) {
        return allow_navigation(origin_lock, address);
      })
      .on_load_failure([origin_lock](const std::string& address, const std::string& failure) {
        // The shown address and the way back are both worked out from the origin stored when the
        // failure happens.
        return load_failure_page(shown_address(origin_lock, address), failure,
                                 way_back(origin_lock, address));
      })
      .build(app);
}

std::function<void()> open_reader_page(fw::Window window, Url page_address) {
  // The job owns its window handle and address, so it stays usable after the caller's copies are
  // gone.
  return [window = std::move(window), page_address = std::move(page_address)] {
    const auto opened = window.navigate(page_address.href());
    if (!opened) {
      std::fputs(subst("the reader page could not be opened: {}\n", opened.error()).c_str(),
                 stderr);
    }
  };
}

}  // namespace vemo::shell
