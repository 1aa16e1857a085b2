/*
 * Checks a downloaded release before install. The signature is checked first. One pass over the
 * tar listing then gathers every entry name and the first regular Info.plist directly under a
 * top-level .app folder. Rules on those names follow, and last the plist's version is compared
 * with the release and the running build. vet_and_install_download fetches the public key, runs
 * these checks, then installs the named bundle over the running one. Each refusal comes back as
 * readable text.
 */
#include "update/archive_vetting.hpp"

#include <optional>
#include <set>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "update/archive_reader.hpp"
#include "update/bundle_install.hpp"
#include "update/hand_over_files.hpp"
#include "update/replaceability.hpp"
#include "update/signature_check.hpp"

namespace vemo::update {

namespace {

constexpr std::size_t kInfoPlistLimit = 1'048'576;

// A lossy decode and re-encode, so a name with invalid UTF-8 still yields text to match and to
// show in messages.
std::string text_form(std::string_view bytes) {
  return encode_utf8(decode_utf8_lossy(bytes));
}

// "<first>.app" of at least four characters (".app" itself counts).
bool is_bundle_component(std::string_view component) {
  return component.ends_with(".app");
}

bool is_info_plist_name(std::string_view text) {
  constexpr std::string_view kRest = "/Contents/Info.plist";
  if (!text.ends_with(kRest)) return false;
  const auto first = text.substr(0, text.size() - kRest.size());
  // Only "X.app/Contents/Info.plist" with no slash inside X matches, so
  // "A.app/Contents/B.app/Contents/Info.plist" of a nested bundle is passed over.
  return first.find('/') == std::string_view::npos && is_bundle_component(first);
}

struct Listing {
  std::vector<std::string> names;
  std::optional<std::string> info_plist;
};

Result<Listing> list_archive(std::string_view bytes) {
  Listing listing;
  ArchiveReader reader(bytes);
  for (;;) {
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    // GNU long names and pax headers are applied by the reader and never surface as entries.
    std::string name = archive_entry_pathname(*entry) ? archive_entry_pathname(*entry) : "";
    const auto type = archive_entry_filetype(*entry);
    if (type == AE_IFDIR) {
      // Trailing slashes are cut from directory names, so "A.app/" and a later "A.app" count as
      // the same name in the duplicate check.
      while (!name.empty() && name.back() == '/')
        name.pop_back();
    }
    // A hard-link entry carries no data of its own, so it never supplies the plist.
    const bool regular = type == AE_IFREG && archive_entry_hardlink(*entry) == nullptr;
    if (regular && !listing.info_plist && is_info_plist_name(text_form(name))) {
      auto content = reader.read_content(kInfoPlistLimit);
      if (!content) return fail(content.error());
      listing.info_plist = std::move(*content);
    }
    listing.names.push_back(std::move(name));
  }
  return listing;
}

// The text of CFBundleShortVersionString, or nothing.
std::optional<std::string> plist_version(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  const auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t pos = key + kKey.size();
  while (pos < plist.size()) {
    // Skips white space between the key and its value, one UTF-8 character at a time.
    const auto c = decode_utf8_char(plist, pos);
    if (!is_white_space(c.value)) break;
    pos += c.length;
  }
  // A value of any other form after the key, such as an integer element, gives no version.
  if (plist.substr(pos, 8) != "<string>") return std::nullopt;
  pos += 8;
  const auto end = plist.find("</string>", pos);
  if (end == std::string_view::npos) return std::nullopt;
  // For example "<string> 2.4.1 </string>" gives "2.4.1".
  return std::string(trim_white_space(plist.substr(pos, end - pos)));
}

}  // namespace

Result<std::string> vet_download(std::string_view pubkey, const Release& release,
                                 const config::SemVer& running, std::string_view bytes) {
  // The signature covers the raw bytes and is checked before libarchive parses any of them.
  if (auto verified = verify_download_signature(pubkey, bytes, release.signature); !verified) {
    return fail(verified.error());
  }
  auto listing = list_archive(bytes);
  if (!listing) return fail(subst("the download is not a readable archive ({})", listing.error()));
  const auto& names = listing->names;

  std::set<std::string_view> seen;
  for (const auto& name : names) {
    // The set holds views into the listing's names, which stay alive throughout the checks.
    if (!seen.insert(name).second)
      return fail(subst("the download names {} twice", text_form(name)));
  }
  for (const auto& name : names) {
    if (name.starts_with("./")) return fail("the download's names start with \"./\"");
  }
  for (const auto& name : names) {
    // AppleDouble entries are refused at the top or under any folder, for example "._A.app" or
    // "A.app/Contents/._Info.plist".
    if (name.starts_with("._") || name.find("/._") != std::string::npos) {
      return fail("the download holds AppleDouble \"._\" entries");
    }
  }
  std::set<std::string_view> bundles;
  for (const auto& name : names) {
    // A name without a slash, such as a bare "A.app" directory, adds no bundle here but passes the
    // check against the bundle below.
    const auto slash = name.find('/');
    if (slash == std::string::npos) continue;
    const std::string_view first = std::string_view(name).substr(0, slash);
    if (is_bundle_component(first)) bundles.insert(first);
  }
  // Zero bundles (only loose files) and two (for example "A.app/x" beside "B.app/y") are both
  // refused.
  if (bundles.size() != 1) {
    return fail(
        subst("the download must hold exactly one <name>.app folder, not {}", bundles.size()));
  }
  const std::string bundle(*bundles.begin());
  for (const auto& name : names) {
    // Every entry must be the bundle itself or lie beneath it, so a top-level "README" beside
    // "A.app/" is refused.
    if (name != bundle && !name.starts_with(bundle + "/")) {
      return fail(subst("the download holds entries outside {}/", text_form(bundle)));
    }
  }
  if (!listing->info_plist) {
    return fail("the download holds no <app>.app/Contents/Info.plist, so its version is unknown");
  }
  const std::string& plist = *listing->info_plist;
  // A binary plist starts with "bplist"; the version search below reads only XML.
  if (plist.starts_with("bplist")) {
    return fail("the app in the download has a binary Info.plist; only XML is read");
  }
  if (!is_valid_utf8(plist)) return fail("the app's Info.plist in the download is not text");
  const auto version = plist_version(plist);
  if (!version) return fail("the app in the download gives no version");
  // An exact text match, so "1.2" in the plist does not match a release named "1.2.0".
  if (*version != release.version) {
    return fail(
        subst("the download is {}, not the {} the release names", *version, release.version));
  }
  if (!is_newer_version(running, *version)) {
    return fail(
        subst("the download is {}, not newer than this build ({})", *version, running.text()));
  }
  return bundle;
}

Result<InPlace> vet_and_install_download(const fw::AppHandle& app, const Release& release,
                                         const config::SemVer& running, std::string_view bytes,
                                         const StepLines& step_lines) {
  const auto pubkey = config::updater_pubkey(app.config());
  if (!pubkey) return fail(pubkey.error());
  const auto bundle = vet_download(*pubkey, release, running, bytes);
  if (!bundle) return fail(bundle.error());

  auto installed = [&]() -> Result<InPlace> {
    if (auto verified = verify_download_signature(*pubkey, bytes, release.signature); !verified) {
      return fail(verified.error());
    }
    const auto executable = running_executable();
    if (!executable) return fail(executable.error());
    const auto running_bundle = running_app_bundle(*executable);
    if (!running_bundle) return fail("this copy does not run from an app bundle");
    // Installs the very bytes just vetted, unpacking the bundle folder that vet_download named.
    return install_bundle(bytes, *bundle, *running_bundle, temporary_folder(), {}, step_lines);
  }();
  // Only install failures are wrapped in this message; key and vetting refusals above return their
  // own text.
  if (!installed) return fail(subst("the update was not put in place ({})", installed.error()));
  return installed;
}

}  // namespace vemo::update
