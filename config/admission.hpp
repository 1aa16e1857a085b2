#pragma once
// The dispatcher's decision for one command a page invokes: tell the application's own pages
// from others, check the denied table, then the allowed table by origin and label.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"
#include "config/access_rules.hpp"

namespace vemo::config {

// What makes a page one of the application's own.
struct LocalPages {
  // "{scheme}://{host}" of the embedded assets, on the framework's own scheme, parsed: the holder
  // of a LocalPages keeps the result so no admission parses it again. Empty when that text is no
  // URL.
  static std::optional<vemo::Url> asset_origin(std::string_view scheme,
                                               std::string_view host = "localhost");

  std::optional<vemo::Url> asset;  // empty: no asset page is local
  std::optional<vemo::Url> frontend;         // a front-end address, when the application has one
  std::vector<std::string> handler_schemes;  // schemes served by a custom protocol handler
};

enum class PageKind { local, remote };

PageKind classify_page(const vemo::Url& page, const LocalPages& local);

struct CommandRequest {
  std::string_view key;  // as invoked: "restart_app", "plugin:window|start_dragging"
  std::string_view window_label;
  std::string_view webview_label;
  const vemo::Url& page;  // the invoking page's address, as the framework knows it
};

// The grants under which the command is admitted (empty for an application command from a local
// page when the table does not check application commands), or the refusal
// "Command {} not allowed by ACL" with the key as invoked.
Result<std::vector<const CommandGrant*>> admit_command(const GrantTable& table,
                                                       const CommandRequest& request,
                                                       const LocalPages& local);

}  // namespace vemo::config
