/*
 * Renders the page shown after a failed load by escaping three texts into a fixed HTML template.
 * Two of those texts depend on the stored origin: way_back picks the link target and shown_address
 * picks the address shown.
 */
#include "main/load_failure_page.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

namespace vemo::shell {

namespace {

// Replaces the five HTML-special characters, so no text can close an element or the double-quoted
// href attribute. Every other byte, multi-byte UTF-8 included, is copied unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::string_view kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>This page could not be opened</title></head>"
    "<body style=\"margin:0;min-height:100vh;display:grid;place-items:center;"
    "font-family:-apple-system, system-ui, sans-serif;color:#BBAD93\">"
    "<main style=\"max-width:640px;padding:24px;text-align:center\">"
    "<h1 id=\"vemo-load-failure\" style=\"font-size:17px;font-weight:600\">"
    "This page could not be opened</h1>"
    "<p id=\"vemo-failed-address\" style=\"font-size:13px;overflow-wrap:anywhere\">{}</p>"
    "<p id=\"vemo-failure\" style=\"font-size:13px\">{}</p>"
    "<p><a id=\"vemo-way-back\" href=\"{}\" style=\"color:#E8DCC4;font-size:13px\">"
    "Back to Vemo One</a></p>"
    "</main></body></html>";

}  // namespace

std::string way_back(const PageOriginLock& origin_lock, std::string_view failed_address) {
  auto origin = origin_lock.origin();
  if (!origin || failed_address.starts_with(*origin)) return std::string(failed_address);
  return std::move(*origin);
}

std::string shown_address(const PageOriginLock& origin_lock, std::string_view failed_address) {
  // Only addresses under the origin lose their query and fragment; any other address is shown
  // whole.
  if (!origin_lock.begins_with_origin(failed_address)) return std::string(failed_address);
  return std::string(without_query(failed_address));
}

std::string load_failure_page(std::string_view failed_address, std::string_view failure,
                              std::string_view way_back) {
  // The three {} fill, in order, the address paragraph, the failure paragraph and the link's href.
  return subst(kPage, escape_html(failed_address), escape_html(failure), escape_html(way_back));
}

}  // namespace vemo::shell
