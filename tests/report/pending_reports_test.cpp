/*
 * Tests the folder of pending reports. save_pending_report_in writes each report as a compact JSON
 * event in its own file, named after its event_id, and stores nothing once the folder holds twenty
 * entries. next_pending_report walks a directory listing and offers only names ending in
 * lower-case ".json". Each test uses a fresh temporary folder and a ReportConfig from config_for.
 */
#include "report/pending_reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "report/report_event.hpp"
#include "support/temp_dir.hpp"

namespace vemo::report {
namespace {

namespace fs = std::filesystem;

// Only pending_dir varies between tests; release is checked later in the stored event.
ReportConfig config_for(const fs::path& pending_dir) {
  ReportConfig config;
  config.envelope_url = "https://127.0.0.1:9/api/1/envelope/?sentry_key=k&sentry_version=7";
  config.pending_dir = pending_dir;
  config.os_version = "";
  config.release = "vemo-one@0.7.2";
  config.environment = "production";
  return config;
}

// directory_iterator gives no fixed order, so the names are sorted before they are compared with
// expected lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

TEST(SavePendingReport, StoresTheCompactEventUnderItsId) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "Logs" / "one.vemo.desktop" / "reports-pending";
  // The folder and its parents do not exist yet, so saving must create them. The user path in the
  // message is stored as <path>.
  save_pending_report_in(config_for(dir), ReportKind::StartFailed,
                         "Vemo One could not start: could not read /Users/me/x (gone)");

  const auto names = names_in(dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string text = read_whole_file(dir / names[0], 64 << 20).value();
  const auto event = nlohmann::json::parse(text);
  EXPECT_EQ(names[0], event["event_id"].get<std::string>() + ".json");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "StartFailed");
  EXPECT_EQ(event["exception"]["values"][0]["value"],
            "Vemo One could not start: could not read <path>");
  EXPECT_EQ(event["release"], "vemo-one@0.7.2");
  // Compact, keys in byte order, no line feed at the end: exactly the event's stored form.
  EXPECT_EQ(text, serialize_report_event(event));
  EXPECT_FALSE(text.ends_with("\n"));
  // The owner needs read, write and search rights on the folder.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST(SavePendingReport, TwoReportsTwoFiles) {
  test::TempDir temp;
  const auto config = config_for(temp.path() / "p");
  save_pending_report_in(config, ReportKind::Panic, "a");
  save_pending_report_in(config, ReportKind::Panic, "b");
  const auto names = names_in(config.pending_dir);
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names)
    EXPECT_TRUE(name.ends_with(".json")) << name;
}

TEST(SavePendingReport, TheFolderHoldsAtMostTwentyEntriesOfAnyKind) {
  test::TempDir temp;
  const auto config = config_for(temp.path() / "p");
  fs::create_directories(config.pending_dir);
  // The folder holds 14 JSON files, 1 text file and 4 subfolders, so 19 entries. The first save
  // brings it to 20 and the second is dropped, which shows that entries of every kind count.
  for (int i = 0; i < 14; ++i)
    touch(config.pending_dir / (std::to_string(i) + ".json"));
  touch(config.pending_dir / "notes.txt");
  for (int i = 0; i < 4; ++i)
    fs::create_directory(config.pending_dir / ("sub" + std::to_string(i)));

  save_pending_report_in(config, ReportKind::Panic, "nineteen entries: stored");
  EXPECT_EQ(names_in(config.pending_dir).size(), 20u);

  save_pending_report_in(config, ReportKind::Panic, "twenty entries: dropped");
  EXPECT_EQ(names_in(config.pending_dir).size(), 20u);
}

TEST(SavePendingReport, AFolderThatCannotBeCreatedLosesTheReport) {
  test::TempDir temp;
  touch(temp.path() / "file");
  // "file" is a regular file, so no folder can be made beneath it. The call returns nothing, so
  // the test only confirms that nothing else appeared.
  save_pending_report_in(config_for(temp.path() / "file" / "p"), ReportKind::Panic, "lost");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"file"});
}

TEST(NextPendingReport, OnlyJsonInLowerCase) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  for (const char* name :
       {"a.json", "b.JSON", "notes.txt", ".json", "c.json.part", "d.json.x", "..json", "e.", "f"}) {
    touch(dir / name);
  }
  // A directory named sub.json is offered, so the filter looks at names only. A bare ".json" is
  // passed over while "..json" is offered.
  fs::create_directory(dir / "sub.json");  // offered; the run fails to read it and passes it over

  fs::directory_iterator listing(dir);
  std::vector<std::string> offered;
  while (auto next = next_pending_report(listing))
    offered.push_back(next->filename());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"..json", "a.json", "sub.json"}));
}

}  // namespace
}  // namespace vemo::report
