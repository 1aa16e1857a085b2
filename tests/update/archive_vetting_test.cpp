// Archive vetting: one crafted archive per refusal, in the order the refusals are tried.

#include <gtest/gtest.h>

#include "update/archive_test_support.hpp"
#include "update/archive_vetting.hpp"

namespace vemo::update {
namespace {

using test::Entry;

// Checks vet_download against archives built in memory, each signed by one shared test signer, so
// that the archive's content alone decides the outcome. The helpers compose entry lists by
// appending or prefixing names, and vet signs the exact bytes before passing them on with a
// release version and the running build's version. A table of crafted archives checks each
// refusal's exact text. Separate tests cover reading the version through white space, a version
// that is not newer, a signature made for other bytes, and signed bytes that are no archive.
const test::TestSigner& signer() {
  static test::TestSigner s;
  return s;
}

// Takes the first list by value, so the caller's list stays as it was and the result is the copy
// with `more` at its end.
std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Prepends to every name, so "./" turns "Vemo One.app/x" into "./Vemo One.app/x".
std::vector<Entry> prefixed(const std::string& prefix, std::vector<Entry> entries) {
  for (auto& e : entries)
    e.name = prefix + e.name;
  return entries;
}

// The defaults put release 0.7.3 over running 0.7.2, which passes the newer-version rule, and the
// signature always covers the bytes given. `running` must parse as a version.
Result<std::string> vet(const std::string& bytes, const std::string& release_version = "0.7.3",
                        const std::string& running = "0.7.2") {
  const Release release{.version = release_version, .signature = signer().sign(bytes)};
  return vet_download(signer().pubkey(), release, *config::SemVer::parse(running), bytes);
}

TEST(ArchiveVetting, AcceptsATidyBundle) {
  const auto bundle = vet(test::make_archive(test::bundle_entries("0.7.3")));
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle, "Vemo One.app");
}

TEST(ArchiveVetting, RefusesEachUntidyArchiveWithItsText) {
  const std::string plist_path = "Vemo One.app/Contents/Info.plist";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
    bool gzip = true;
  };
  // 1,100,000 trailing spaces push the file past one MiB while the version stays near its start.
  const std::string big_plist = test::info_plist("0.7.3") + std::string(1'100'000, ' ');
  // The first case duplicates a "./" name and expects the "twice" text, not the "./" text, so
  // duplicates are checked first.
  const Case cases[] = {
      {"the same file twice, before any other name rule",
       with(prefixed("./", test::bundle_entries("0.7.3")),
            {{"./Vemo One.app/Contents/MacOS/vemo-one", "file", "again"}}),
       "the download names ./Vemo One.app/Contents/MacOS/vemo-one twice"},
      {"names starting with ./", prefixed("./", test::bundle_entries("0.7.3")),
       "the download's names start with \"./\""},
      {"an AppleDouble file inside the bundle",
       with(test::bundle_entries("0.7.3"), {{"Vemo One.app/Contents/._Info.plist"}}),
       "the download holds AppleDouble \"._\" entries"},
      {"an AppleDouble file at the top", with(test::bundle_entries("0.7.3"), {{"._Vemo One.app"}}),
       "the download holds AppleDouble \"._\" entries"},
      {"two bundles", with(test::bundle_entries("0.7.3"), test::bundle_entries("0.7.3", "B.app")),
       "the download must hold exactly one <name>.app folder, not 2"},
      {"a bundle inside another folder", prefixed("dist/", test::bundle_entries("0.7.3")),
       "the download must hold exactly one <name>.app folder, not 0"},
      {"a README beside the bundle", with(test::bundle_entries("0.7.3"), {{"README"}}),
       "the download holds entries outside Vemo One.app/"},
      {"no Info.plist",
       {{"Vemo One.app/", "dir"}, {"Vemo One.app/Contents/MacOS/vemo-one"}},
       "the download holds no <app>.app/Contents/Info.plist, so its version is unknown"},
      {"an Info.plist that is a link",
       {{"Vemo One.app/", "dir"}, {plist_path, "symlink", "", "../x"}},
       "the download holds no <app>.app/Contents/Info.plist, so its version is unknown"},
      {"a binary Info.plist",
       {{plist_path, "file", "bplist00\x01"}},
       "the app in the download has a binary Info.plist; only XML is read"},
      {"an Info.plist that is not UTF-8",
       {{plist_path, "file", "<plist>\xff</plist>"}},
       "the app's Info.plist in the download is not text"},
      {"a self-closing version string",
       {{plist_path, "file", "<key>CFBundleShortVersionString</key><string/>"}},
       "the app in the download gives no version"},
      {"no version key",
       {{plist_path, "file", "<key>CFBundleVersion</key><string>1</string>"}},
       "the app in the download gives no version"},
      {"another version than the release's", test::bundle_entries("0.7.4"),
       "the download is 0.7.4, not the 0.7.3 the release names"},
      {"a plain tar archive", test::bundle_entries("0.7.3"),
       "the download is not a readable archive (not gzip-compressed)", false},
  };
  // Each case is gzip-compressed unless it sets gzip to false, and c.what names any case that is
  // accepted or gives other text.
  for (const auto& c : cases) {
    const auto vetted = vet(test::make_archive(c.entries, c.gzip));
    ASSERT_FALSE(vetted) << c.what;
    EXPECT_EQ(vetted.error(), c.error) << c.what;
  }
  // The version found in the first MiB of a larger Info.plist still counts.
  EXPECT_TRUE(vet(test::make_archive({{plist_path, "file", big_plist}})));
}

TEST(ArchiveVetting, ReadsTheVersionAcrossWhiteSpace) {
  // A newline, a tab, a non-breaking space and plain spaces surround the version, and the vetting
  // must still read 0.7.3.
  const std::string plist =
      "<key>CFBundleShortVersionString</key>\n\t\u00a0<string>  0.7.3\n</string>";
  EXPECT_TRUE(vet(test::make_archive({{"A.app/Contents/Info.plist", "file", plist}})));
}

TEST(ArchiveVetting, RefusesBySignatureAndVersionOrder) {
  const std::string archive = test::make_archive(test::bundle_entries("0.7.3"));
  // Same version as the running build.
  const auto same = vet(archive, "0.7.3", "0.7.3");
  // A release equal to the running build is refused, just as an older one would be.
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "the download is 0.7.3, not newer than this build (0.7.3)");

  // Signed for one file, checked against another.
  const Release release{.version = "0.7.3", .signature = signer().sign(archive + "x")};
  const auto unsigned_file =
      vet_download(signer().pubkey(), release, *config::SemVer::parse("0.7.2"), archive);
  ASSERT_FALSE(unsigned_file);
  EXPECT_TRUE(unsigned_file.error().starts_with("the download is not the release's signed file ("))
      << unsigned_file.error();

  // A signed file that is not an archive at all.
  const auto garbage = vet("just some bytes");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("the download is not a readable archive ("))
      << garbage.error();
}

}  // namespace
}  // namespace vemo::update
