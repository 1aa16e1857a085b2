/*
 * Posts each stored report to the configured envelope URL and deletes the ones whose status says
 * they are finished. send_pending_reports_to lists the pending folder first, builds one HTTP
 * client, then for each readable UTF-8 file awaits post_envelope before the next;
 * send_report_with_deadline and flush_pending_reports wrap that run with a time limit and a
 * blocking caller.
 */
#include "report/send_reports.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/read_file.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "report/envelope.hpp"
#include "report/pending_reports.hpp"
#include "runtime/http_client.hpp"

namespace vemo::report {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kRequestTimeout{5};

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_whole_file(path, kPendingReportByteLimit);
  // A file that cannot be read within kPendingReportByteLimit or is not valid UTF-8 gives nothing;
  // the loop skips it and leaves it on disk.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The status of the answer, or nothing when there was none.
rt::Task<std::optional<long>> post_envelope(const rt::HttpClient& client, const std::string& url,
                                            std::string_view report_text) {
  rt::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}};
  request.body = build_envelope(report_text);
  request.status_only = true;  // the answer's body is never read
  const auto response = co_await client.send(std::move(request));
  // A request that got no answer yields nothing, so report_done_after sees no status.
  if (!response) co_return std::nullopt;
  co_return response->status;
}

}  // namespace

rt::Task<void> send_pending_reports() {
  const ReportConfig* config = report_config();
  if (config == nullptr) co_return;
  co_await send_pending_reports_to(*config);
}

rt::Task<void> send_pending_reports_to(const ReportConfig& config) {
  const auto url = Url::parse(config.envelope_url);
  if (!url) co_return;
  const std::string address = url->href();
  std::error_code ec;
  fs::directory_iterator listing(config.pending_dir, ec);
  if (ec) co_return;
  std::vector<fs::path> reports;
  // The whole listing is taken before any file is sent or removed, so deletions never happen under
  // the open directory iterator.
  while (auto next = next_pending_report(listing))
    reports.push_back(std::move(*next));

  rt::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.default_headers = {{"User-Agent", "VemoOne"}};
  auto client = rt::HttpClient::make(std::move(options));
  if (!client) co_return;

  for (const fs::path& path : reports) {
    const auto text = read_utf8_file(path);
    if (!text) continue;
    const auto status = co_await post_envelope(*client, address, *text);
    // A failed removal is ignored; the file is simply posted again on a later run.
    if (report_done_after(status)) fs::remove(path, ec);
  }
}

rt::Task<void> send_report_with_deadline(std::chrono::seconds limit) {
  co_await rt::with_deadline(send_pending_reports(), rt::Clock::now() + limit);
}

void flush_pending_reports(std::chrono::seconds limit) {
  if (report_config() == nullptr) return;
  rt::block_on(send_report_with_deadline(limit));
}

}  // namespace vemo::report
