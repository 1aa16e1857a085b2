#pragma once
// The updater component: the release document at the configured release address, the download
// of the release file with progress and its signature check. Errors tell the HTTP client's own
// failures (sending, connecting, TLS, redirects, reading, time-outs) apart from all others.
// Both the document and the file are fetched over https only, redirects included.
//
// The release document: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//   "platforms": {"<platform key>": {"url": "https://...", "signature": "<base64 minisig>"}}}

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/semver.hpp"
#include "runtime/http_client.hpp"
#include "update/release.hpp"

namespace vemo::update {

// The platform entry this build answers to.
std::string_view platform_key();

struct UpdaterError {
  bool from_http_client = false;
  std::string text;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

// A release document is small; a larger answer is refused unread.
inline constexpr std::size_t kMaxReleaseDocumentBytes = 1 << 20;

// Reads a release document: the release it names when its version is newer than `running`,
// nothing when it is not (whatever else the document lacks); the error says what is wrong.
Result<std::optional<Release>> read_release_document(std::string_view text,
                                                     const config::SemVer& running);

class Updater {
 public:
  // From the configuration's "updater" section: "endpoints" (release addresses) and "pubkey".
  static Result<Updater> make(const nlohmann::json& section, std::chrono::milliseconds timeout);

  // The release the first answering address names when it is newer than the running version;
  // nothing when it is not.
  rt::Task<UpdaterResult<std::optional<Release>>> check(config::SemVer running) const;

  // Called for every piece of the body with its length and the expected length.
  using Progress = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

  // The whole release file, verified against the release's signature with the configured key.
  rt::Task<UpdaterResult<std::string>> download(Release release, Progress progress) const;

 private:
  Updater(rt::HttpClient client, std::vector<std::string> endpoints,
          std::optional<std::string> pubkey);
  rt::HttpClient client_;
  std::vector<std::string> endpoints_;
  std::optional<std::string> pubkey_;
};

}  // namespace vemo::update
