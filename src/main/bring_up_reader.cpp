#include "main/bring_up_reader.hpp"

#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "base/url_host.hpp"

namespace vemo::shell {

namespace {

constexpr const char* kStartTitle = "Vemo One could not start";
constexpr std::uint16_t kPreferredPort = 8799;
constexpr std::uint16_t kAnyFreePort = 0;

std::string server_start_detail(const std::string& error, const ReaderPaths& paths) {
  return subst("{}\n\nLooked for the reader at:\n{}\nand a library at:\n{}", error, paths.script,
               paths.library);
}

// The details name the server's address, never the page address: that one carries the token.
// Nor do they name a query or fragment of what the server announced, where a server that echoed
// the token would have put it.
std::string not_a_url_detail(std::string_view base_address, const std::string& error,
                             const ReaderPaths& paths) {
  return subst("the server reported {}, which is not a URL: {}\n\nLooked for the reader at:\n{}",
               without_query(base_address), error, paths.script);
}

std::string off_this_computer_detail(std::string_view base_address, const ReaderPaths& paths) {
  return subst(
      "the server reported {}, which is not an address on this computer\n\nLooked for the "
      "reader at:\n{}",
      without_query(base_address), paths.script);
}

std::string query_or_fragment_detail(std::string_view base_address, const ReaderPaths& paths) {
  return subst(
      "the server reported {} followed by a query or a fragment, which an address of the reader "
      "cannot have\n\nLooked for the reader at:\n{}",
      without_query(base_address), paths.script);
}

}  // namespace

void bring_up_reader(const ReaderPaths& paths, const std::string& token, const LaunchCalls& calls) {
  // Another program may hold the usual port; the first start's error is never shown.
  auto started = calls.spawn_server(kPreferredPort);
  if (!started) started = calls.spawn_server(kAnyFreePort);
  if (!started) return calls.fail_start(kStartTitle, server_start_detail(started.error(), paths));

  const std::string announced = started->base_address;
  // Registered first, so the watcher always finds it and a fatal stop below can end it.
  calls.register_server(std::move(started->child));
  calls.start_watcher();

  // The page and the direct service hand the token to this address, so it must name this
  // computer before either gets it, and all of them get it in one reading, the URL parser's: the
  // direct service's HTTP client reads a "\" in the announced text as part of a user name.
  const auto base = Url::parse(announced);
  if (!base) return calls.fail_start(kStartTitle, not_a_url_detail(announced, base.error(), paths));
  if (!is_loopback_host(base->host().value_or(""))) {
    return calls.fail_start(kStartTitle, off_this_computer_detail(announced, paths));
  }
  // The page address is the base followed by "/?t=" and the token: after a query or a fragment
  // the token would land inside it.
  if (base->query() || base->fragment()) {
    return calls.fail_start(kStartTitle, query_or_fragment_detail(announced, paths));
  }
  std::string base_address = base->href();
  while (base_address.ends_with('/'))
    base_address.pop_back();
  auto page = Url::parse(subst("{}/?t={}", base_address, token));
  if (!page) {
    return calls.fail_start(kStartTitle, not_a_url_detail(base_address, page.error(), paths));
  }

  // Stored before the page is posted, so the navigation filter admits the page's first load.
  calls.store_origin(subst("{}/", base_address));
  calls.start_direct(base_address, token);
  calls.post_page(std::move(*page));
}

}  // namespace vemo::shell
