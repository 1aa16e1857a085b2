/*
 * Decides whether a page may invoke one command. The page is first classed as local or remote from
 * the asset origin, the front-end address and the handler schemes. A denied grant whose origin
 * fits the page refuses the key outright. Otherwise each allowed grant whose origin fits and whose
 * webview or window patterns match a label is collected. The collected list is returned as is for
 * an application command from a local page when the table skips those checks, and an empty list is
 * a refusal.
 */
#include "config/admission.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vemo::config {

namespace {

// A host that is neither an IPv4 nor an IPv6 address names a domain.
std::optional<std::string> domain_of(const vemo::Url& url) {
  if (!url.host() || url.host()->empty() || url.host()->front() == '[') return std::nullopt;
  const std::string& host = *url.host();
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  return host;
}

// The optional host and port are compared whole, so two addresses that both lack a port count as
// equal.
bool same_scheme_host_port(const vemo::Url& a, const vemo::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// A remote grant fits only a remote page its pattern matches; any other grant fits only local
// pages.
bool origin_matches(const InvokeOrigin& origin, PageKind kind, const vemo::Url& page) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&origin)) {
    return kind == PageKind::remote && remote->url_pattern.matches(page);
  }
  return kind == PageKind::local;
}

// An empty pattern list never matches, so a grant with no labels of either kind admits nothing.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

// With the default host this parses "{scheme}://localhost"; text that does not parse gives nothing
// rather than an error.
std::optional<vemo::Url> LocalPages::asset_origin(std::string_view scheme, std::string_view host) {
  auto parsed = vemo::Url::parse(subst("{}://{}", scheme, host));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Three tests in order. First, same scheme and same domain with the port ignored; note that two IP
// hosts both have no domain and so compare equal. Second, scheme, host and port equal to the front
// end, or to the asset origin when there is no front end. Third, a scheme a handler serves.
// Without an asset origin only the third test applies.
PageKind classify_page(const vemo::Url& page, const LocalPages& local) {
  if (const auto& asset = local.asset) {
    if (page.scheme() == asset->scheme() && domain_of(page) == domain_of(*asset))
      return PageKind::local;
    if (same_scheme_host_port(page, local.frontend ? *local.frontend : *asset))
      return PageKind::local;
  }
  const auto& schemes = local.handler_schemes;
  if (std::find(schemes.begin(), schemes.end(), page.scheme()) != schemes.end())
    return PageKind::local;
  return PageKind::remote;
}

Result<std::vector<const CommandGrant*>> admit_command(const GrantTable& table,
                                                       const CommandRequest& request,
                                                       const LocalPages& local) {
  const PageKind kind = classify_page(request.page, local);
  const std::string key(request.key);

  // Denial looks at the origin alone, not the labels, so a fitting deny entry refuses the key in
  // every window and webview.
  bool denied = false;
  if (const auto it = table.denied.find(key); it != table.denied.end()) {
    denied = std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& g) {
      return origin_matches(g.origin, kind, request.page);
    });
  }

  std::vector<const CommandGrant*> grants;
  if (!denied) {
    if (const auto it = table.allowed.find(key); it != table.allowed.end()) {
      for (const CommandGrant& grant : it->second) {
        if (!origin_matches(grant.origin, kind, request.page)) continue;
        if (any_matches(grant.webview_patterns, request.webview_label) ||
            any_matches(grant.window_patterns, request.window_label))
          grants.push_back(&grant);
      }
    }
  }

  // Any key without the "plugin:" prefix, such as "restart_app", counts as an application command.
  const bool app_command = !request.key.starts_with("plugin:");
  // This may return an empty list as success, which callers must not read as a refusal.
  if (app_command && kind == PageKind::local && !table.checks_app_commands) return grants;
  // The message names the key exactly as invoked, not a normalised form.
  if (grants.empty()) return fail(subst("Command {} not allowed by ACL", request.key));
  return grants;
}

}  // namespace vemo::config
