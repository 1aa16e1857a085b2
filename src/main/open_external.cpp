/*
 * Checks an address the page hands over and passes it to an opener, keeping the check apart from
 * the launch so callers can supply their own opener. open_with_desktop is the real opener: it
 * starts xdg-open and leaves a small thread to reap the child.
 */
#include "main/open_external.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "runtime/process.hpp"

namespace vemo::shell {

Result<std::string> vet_external_address(std::string_view url) {
  const std::string_view address = trim_white_space(url);
  if (address.empty() || address.size() > kMaxExternalAddressBytes ||
      address.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos ||
      !address.starts_with("https://"))
    return fail("that address is not allowed");
  return std::string(address);
}

Result<void> open_external(std::string_view url, const ExternalOpener& opener) {
  auto address = vet_external_address(url);
  if (!address) return fail(address.error());
  if (auto opened = opener(*address); !opened)
    return fail(subst("could not open the browser ({})", opened.error()));
  return {};
}

Result<void> open_with_desktop(const std::string& address) {
  auto child = rt::spawn_process({.program = "xdg-open", .args = {address}});
  if (!child) return fail(child.error());
  // Reaped so that each click does not leave a finished child behind; nobody reads its status.
  auto reaper = std::make_shared<rt::Child>(std::move(*child));
  (void)spawn_thread([reaper] { (void)reaper->wait(); },
                     {.stack_size = 64 * 1024, .name = "opener reaper"});
  // A reaper thread that fails to start is ignored; the open still counts as done.
  return {};
}

}  // namespace vemo::shell
