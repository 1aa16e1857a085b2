/*
 * Reads the release document and fetches the release file for the updater. `make` reads the
 * release addresses and key from the updater section and builds an HTTP client with the given
 * timeout. `check` tries each address in turn, moving on past HTTP client failures and non-2xx
 * statuses, and lets `read_release_document` decide on the first 2xx body. `download` streams the
 * file into a shared buffer bounded by kMaxArchiveBytes, then checks its signature with the
 * configured key. Failures of the HTTP client itself are built with `http()`, all others with
 * `other()`, so callers can tell the two apart.
 */
#include "update/updater.hpp"

#include <memory>

#include "base/read_json.hpp"
#include "base/text.hpp"
#include "update/archive_file.hpp"
#include "update/signature_check.hpp"

namespace vemo::update {

namespace {

// The signature holds whatever the transport, but the release document says what the user is
// offered: neither it nor the file travels in the clear, nor is redirected there.
constexpr rt::HttpSchemes kReleaseSchemes = rt::HttpSchemes::https_only;

// An error that did not come from the HTTP client: a bad status, an unreadable document, a missing
// key or a failed signature check.
UpdaterError other(std::string text) {
  return UpdaterError{false, std::move(text)};
}
// Wraps the HTTP client's own failure text, marking it with from_http_client set.
UpdaterError http(std::string text) {
  return UpdaterError{true, std::move(text)};
}

// Gives an empty string both when the member is absent and when it is not a string, so a numeric
// "url" is refused exactly like a missing one.
std::string optional_text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Chosen at compile time; an architecture outside the two listed fails to build rather than
// matching no platform entry.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release platform key for this architecture"
#endif
}

// The order of checks matters: the version is read and compared before the platforms, so an older
// or equal release yields an empty optional even when its platform entry is missing.
Result<std::optional<Release>> read_release_document(std::string_view text,
                                                     const config::SemVer& running) {
  auto read = read_json(text, {kMaxReleaseDocumentBytes});
  if (!read) {
    // Only the size and depth refusals get their own text; a malformed text falls through to the
    // generic "not a JSON object" error below, the same one a valid array gets.
    switch (read.error()) {
      case JsonRefusal::too_large:
        return fail(
            subst("the release document is larger than {} bytes", kMaxReleaseDocumentBytes));
      case JsonRefusal::too_deep:
        return fail("the release document nests deeper than 64 levels");
      case JsonRefusal::malformed:
        break;
    }
  }
  if (!read || !read->is_object()) return fail("the release document is not a JSON object");
  // A reference to the parsed value, so the move into the release below takes the already parsed
  // document without reparsing it.
  nlohmann::json& document = *read;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    return fail("the release document names no version");
  }
  const std::string version_text = version->get<std::string>();
  const auto parsed = config::SemVer::parse(version_text);
  if (!parsed) {
    return fail(subst("the release version {} is not a semantic version", version_text));
  }
  // A release that is not newer offers nothing, whatever else its document lacks.
  if (!(*parsed > running)) return std::optional<Release>();
  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    return fail("the release document lists no platforms");
  }
  // platform_key() gives a string_view, which is turned into a std::string for the lookup.
  const auto entry = platforms->find(std::string(platform_key()));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(subst("the release has no file for {}", platform_key()));
  }
  Release release;
  release.version = version_text;
  release.url = optional_text(*entry, "url");
  release.signature = optional_text(*entry, "signature");
  if (release.url.empty()) return fail(subst("the release's {} entry has no url", platform_key()));
  if (release.signature.empty()) {
    return fail(subst("the release's {} entry has no signature", platform_key()));
  }
  // Notes and date may be absent; they are then empty strings and cause no failure.
  release.notes = optional_text(document, "notes");
  release.pub_date = optional_text(document, "pub_date");
  // Moved last, because every earlier step still reads from the document.
  release.document = std::move(document);
  return std::optional<Release>(std::move(release));
}

Updater::Updater(rt::HttpClient client, std::vector<std::string> endpoints,
                 std::optional<std::string> pubkey)
    : client_(std::move(client)), endpoints_(std::move(endpoints)), pubkey_(std::move(pubkey)) {}

// A missing or non-array "endpoints" counts as empty and is refused; one non-string address
// refuses the whole section. A missing or non-string "pubkey" is not refused here; download
// refuses it later.
Result<Updater> Updater::make(const nlohmann::json& section, std::chrono::milliseconds timeout) {
  if (!section.is_object()) return fail("the updater section is not an object");
  std::vector<std::string> endpoints;
  if (const auto list = section.find("endpoints"); list != section.end() && list->is_array()) {
    for (const auto& address : *list) {
      if (!address.is_string()) return fail("a release address is not a text");
      endpoints.push_back(address.get<std::string>());
    }
  }
  if (endpoints.empty()) return fail("the updater section names no release address");
  std::optional<std::string> pubkey;
  if (const auto key = section.find("pubkey"); key != section.end() && key->is_string()) {
    pubkey = key->get<std::string>();
  }
  auto client = rt::HttpClient::make(
      {.timeout = timeout, .default_headers = {{"User-Agent", "vemo-one-updater"}}});
  if (!client) return fail(client.error());
  return Updater(std::move(*client), std::move(endpoints), std::move(pubkey));
}

rt::Task<UpdaterResult<std::optional<Release>>> Updater::check(config::SemVer running) const {
  // Only an empty address list leaves this first error in place, because every pass through the
  // loop either returns or replaces it.
  UpdaterError last = other("no release address answered");
  for (const auto& address : endpoints_) {
    rt::HttpRequest request{
        .url = address,
        .headers = {{"Accept", "application/json"}},
        .schemes = kReleaseSchemes,
    };
    auto answer = co_await client_.send_limited(std::move(request), kMaxReleaseDocumentBytes);
    // An oversized answer ends the whole check at once, while send failures and bad statuses move
    // on to the next address.
    if (answer.too_long) {
      co_return std::unexpected(
          other(subst("the release document is larger than {} bytes", kMaxReleaseDocumentBytes)));
    }
    if (!answer.response) {
      last = http(answer.response.error());
      continue;
    }
    const int status = answer.response->status;
    // For example, a 404 from the first address is recorded and the second is tried; if all fail,
    // the last address's error is returned.
    if (status < 200 || status > 299) {
      last = other(subst("the release address answered with status {}", status));
      continue;
    }
    // A 2xx answer settles the check even when its document is unreadable; any addresses after it
    // are not tried.
    auto release = read_release_document(answer.response->body, running);
    if (!release) co_return std::unexpected(other(release.error()));
    co_return std::move(*release);
  }
  co_return std::unexpected(std::move(last));
}

rt::Task<UpdaterResult<std::string>> Updater::download(Release release, Progress progress) const {
  // Checked before any request, so nothing is downloaded that could not be verified.
  if (!pubkey_) co_return std::unexpected(other("this build has no updater key"));
  // Shared pointers give the sink, which is moved into the client, and this coroutine the same
  // buffer and flag after the await.
  auto body = std::make_shared<std::string>();
  auto too_large = std::make_shared<bool>(false);
  rt::HttpRequest request;
  request.url = release.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.schemes = kReleaseSchemes;
  // Named before the await: GCC 12 mishandles lambda temporaries inside a co_await expression.
  rt::HttpBodySink sink = [body, too_large, progress](int status, std::string_view piece,
                                                      std::optional<std::uint64_t> total) {
    // An error page is no part of the release file.
    if (status < 200 || status > 299) return true;
    // Checked before appending: with the body at kMaxArchiveBytes - 10 and a 20-byte piece, none
    // of the piece is kept, the flag is set and the sink returns false.
    if (body->size() + piece.size() > kMaxArchiveBytes) {
      *too_large = true;
      return false;
    }
    body->append(piece);
    // Reports each piece's own length, not the running sum, together with whatever total the
    // client passes.
    if (progress) progress(piece.size(), total);
    return true;
  };
  auto answer = co_await client_.send_streamed(std::move(request), std::move(sink));
  // Tested before the client's result, so an oversized file reports as such whatever the client
  // answered after the sink returned false.
  if (*too_large) co_return std::unexpected(other("the release file is too large"));
  if (!answer) co_return std::unexpected(http(answer.error()));
  // The sink skipped the body of an error status, so only the status number is reported.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        other(subst("Download request failed with status: {}", answer->status)));
  }
  // The whole body is verified at once against the release's signature; the failure text comes
  // from the signature check.
  if (auto verified = verify_download_signature(*pubkey_, *body, release.signature); !verified) {
    co_return std::unexpected(other(verified.error()));
  }
  co_return std::move(*body);
}

}  // namespace vemo::update
