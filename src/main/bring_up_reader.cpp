#include "main/bring_up_reader.hpp"

#include <utility>

#include "base/text.hpp"

namespace vemo::shell {

namespace {

constexpr const char* kStartTitle = "Vemo One could not start";
constexpr std::uint16_t kPreferredPort = 8799;
constexpr std::uint16_t kAnyFreePort = 0;

std::string server_start_detail(const std::string& error, const ReaderPaths& paths) {
  return subst("{}\n\nLooked for the reader at:\n{}\nand a library at:\n{}", error, paths.script,
               paths.library);
}

std::string page_address_detail(const std::string& page_address, const std::string& error,
                                const ReaderPaths& paths) {
  return subst("the server reported {}, which is not a URL: {}\n\nLooked for the reader at:\n{}",
               page_address, error, paths.script);
}

}  // namespace

void bring_up_reader(const ReaderPaths& paths, const std::string& token, const LaunchCalls& calls) {
  // Another program may hold the usual port; the first start's error is never shown.
  auto started = calls.spawn_server(kPreferredPort);
  if (!started) started = calls.spawn_server(kAnyFreePort);
  if (!started) return calls.fail_start(kStartTitle, server_start_detail(started.error(), paths));

  const std::string base_address = started->base_address;
  // Registered first, so the watcher always finds it and a fatal stop below can end it.
  calls.register_server(std::move(started->child));
  calls.start_watcher();
  // Stored before the page is posted, so the navigation filter admits the page's first load.
  calls.store_origin(subst("{}/", base_address));

  calls.start_direct(base_address, token);

  const std::string page_address = subst("{}/?t={}", base_address, token);
  auto page = Url::parse(page_address);
  if (!page) {
    return calls.fail_start(kStartTitle, page_address_detail(page_address, page.error(), paths));
  }
  calls.post_page(std::move(*page));
}

}  // namespace vemo::shell
