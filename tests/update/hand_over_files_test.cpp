// The hand-over records' strict readers, the version order and the update log's line form.

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "update/hand_over_files.hpp"
#include "update/test_signer.hpp"
#include "update/update_log.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(KeptDownloadRecord, ReadsOnlyTheStrictForm) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      // The written form and its round trip.
      {R"({"version":"0.7.3","signature":"c2ln"})", true},
      // Any order, extra members of any type, white space around the value.
      {R"({"signature":"c2ln","version":"0.7.3","size":12})", true},
      {" \t\r\n{\"version\":\"0.7.3\",\"signature\":\"c2ln\",\"x\":{\"version\":1}}\n", true},
      {R"(["0.7.3","c2ln"])", true},
      {"[\"0.7.3\",\"c2ln\"]\n", true},
      {R"(["\u0030.7.3","\ud83d\ude00"])", true},
      // A skipped member is skipped however deep it nests.
      {R"({"version":"0.7.3","signature":"c2ln","x":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       true},
      // A field twice, missing, or not a string.
      {R"({"version":"0.7.3","version":"0.7.4","signature":"c2ln"})", false},
      {R"({"version":"0.7.3"})", false},
      {R"({"version":"0.7.3","signature":5})", false},
      // Arrays of another length or with a non-string.
      {R"(["0.7.3"])", false},
      {R"(["0.7.3","c2ln","x"])", false},
      {R"(["0.7.3",null])", false},
      // Anything after the value, another type, not JSON.
      {R"(["0.7.3","c2ln"]x)", false},
      {R"(["0.7.3","c2ln"] ["a","b"])", false},
      {"\"0.7.3\"", false},
      {"", false},
      {"{\"version\":\"0.7.3\",\"signature\":\"c2ln\"", false},
      // A NUL is no white space: what follows it is more than the one value.
      {"{\"version\":\"0.7.3\",\"signature\":\"c2ln\"}\0"s, false},
      {"[\"0.7.3\",\"c2ln\"]\0[\"0.7.4\",\"x\"]"s, false},
  };
  for (const auto& c : cases) {
    const auto record = parse_kept_download(c.text);
    EXPECT_EQ(record.has_value(), c.reads) << c.text;
    if (record) {
      EXPECT_EQ(record->version, "0.7.3") << c.text;
    }
  }
  EXPECT_EQ(parse_kept_download(R"(["\u0030.7.3","\ud83d\ude00"])")->signature, "\U0001F600");
}

TEST(FailedInstallRecord, WritesCompactJsonThatReadsBack) {
  const FailedInstall record{"0.7.3", "the \"x\"\n\x1f"};
  const std::string json = failed_install_json(record);
  EXPECT_EQ(json, R"({"version":"0.7.3","error":"the \"x\"\n\u001f"})");
  const auto back = parse_failed_install(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, record.error);
  EXPECT_FALSE(parse_failed_install(R"({"version":"0.7.3","signature":"x"})"));
  EXPECT_FALSE(parse_failed_install(json + std::string("\0junk", 5)));
}

TEST(IsNewerVersion, OrdersBySemanticVersionThenBuildMetadata) {
  struct Case {
    const char* running;
    const char* text;
    bool newer;
  };
  const Case cases[] = {
      {"0.7.2", "0.7.3", true},
      {"0.7.2", "0.8.0", true},
      {"0.7.2", "0.7.2+1", true},
      {"0.7.2", "0.7.2", false},
      {"0.7.2", "0.7.2-beta.1", false},
      {"0.7.2", "0.7.1", false},
      {"0.7.2", "v0.7.3", false},
      {"0.7.2", " 0.7.3", false},
      {"0.7.2", "0.7.03", false},
      {"0.7.2", "", false},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-1", "1.0.0-beta", true},
      {"1.0.0-beta.11", "1.0.0", true},
      {"1.0.0-beta", "1.0.0-beta.1", true},
      {"1.0.0+2", "1.0.0+10", true},
      {"1.0.0+b", "1.0.0+a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(*config::SemVer::parse(c.running), c.text), c.newer)
        << c.text << " after " << c.running;
  }
}

TEST(KeptDownloadFiles, NewerRecordFindsAFileOnlyWhenItVerifies) {
  test::TempDir dir;
  test::TestSigner signer;
  const std::string archive = "archive";
  const std::string signature = signer.sign(archive);
  write(dir.path() / "update.json", kept_download_json({"0.7.3", signature}));
  const auto running = *config::SemVer::parse("0.7.2");

  // The record alone decides "newer"; update.bin is not needed for that.
  EXPECT_TRUE(kept_download_if_newer(dir.path(), running));
  EXPECT_FALSE(kept_download_if_newer(dir.path(), *config::SemVer::parse("0.7.3")));
  EXPECT_FALSE(find_kept_download(dir.path(), signer.pubkey(), "0.7.3", signature));

  write(dir.path() / "update.bin", archive);
  EXPECT_EQ(find_kept_download(dir.path(), signer.pubkey(), "0.7.3", signature),
            dir.path() / "update.bin");
  // Another signature for the same version is another release, even though the file verifies.
  const std::string other = signer.sign(archive, true);
  EXPECT_FALSE(find_kept_download(dir.path(), signer.pubkey(), "0.7.3", other));
  EXPECT_FALSE(find_kept_download(dir.path(), signer.pubkey(), "0.7.4", signature));
  write(dir.path() / "update.bin", "archivf");
  EXPECT_FALSE(find_kept_download(dir.path(), signer.pubkey(), "0.7.3", signature));
}

TEST(KeptDownloadFiles, DiscardRemovesTheDownloadButNotTheFailureRecord) {
  test::TempDir dir;
  for (const char* name : {"update.bin", "update.bin.part", "update.json", "update.json.part",
                           "install-failed.json"}) {
    write(dir.path() / name, "x");
  }
  discard_download(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"install-failed.json"});
  discard_download(dir.path() / "missing");  // nothing to report
}

TEST(UpdateLog, AppendsOneStampedLinePerMessage) {
  test::TempDir dir;
  const auto folder = dir.path() / "Logs" / "app";
  append_update_line(folder, 1'700'000'000, "check: 0.7.2 -> 0.7.3");
  // Control characters cannot start a line of their own or move the cursor of a terminal.
  append_update_line(folder, 0, "two\nlines\r\t\x1b[2J\x7f");
  EXPECT_EQ(test::file_text(folder / "update.log"),
            "[1700000000] check: 0.7.2 -> 0.7.3\n[0] two\\x0alines\\x0d\\x09\\x1b[2J\\x7f\n");
}

}  // namespace
}  // namespace vemo::update
