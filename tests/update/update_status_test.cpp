// The update status's JSON form, its reporters and the set-up intake of a failed install.

#include <gtest/gtest.h>

#include <fstream>

#include "update/hand_over_files.hpp"
#include "update/other_copy.hpp"
#include "update/test_app.hpp"
#include "update/test_signer.hpp"
#include "update/update_intake.hpp"
#include "update/update_status.hpp"

namespace vemo::update {
namespace {

class UpdateStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    update_status_change([](UpdateStatus& s) { s = UpdateStatus{}; });
  }
  test::TestApp app;
};

TEST_F(UpdateStatusTest, JsonKeepsFieldOrderAndEscapesOnlyWhatJsonNeeds) {
  UpdateStatus status;
  status.state = "failed";
  status.current = "0.7.2";
  status.notes = "\u00e9 \u0645 a/b \x7f";
  status.received = 18446744073709551615ull;
  status.step = "keep";
  status.error = "say \"no\"\\\n\t\b\f\r\x01\x1f";
  EXPECT_EQ(update_status_json(status),
            "{\"state\":\"failed\",\"current\":\"0.7.2\",\"version\":\"\",\"notes\":\"\u00e9 "
            "\u0645 a/b \x7f\",\"notes_ar\":\"\",\"received\":18446744073709551615,\"total\":0,"
            "\"step\":\"keep\",\"error\":\"say \\\"no\\\"\\\\\\n\\t\\b\\f\\r\\u0001\\u001f\"}");
}

TEST_F(UpdateStatusTest, ReportersKeepTheOfferedReleaseAndLogFirst) {
  update_status_change([](UpdateStatus& s) {
    s.version = "0.7.3";
    s.notes = "n";
    s.received = 5;
    s.total = 9;
  });
  const auto failed = report_update_failure(app.handle(), "0.7.2", "keep", "disk full");
  EXPECT_STREQ(failed.state, "failed");
  EXPECT_STREQ(failed.step, "keep");
  EXPECT_EQ(failed.version, "0.7.3");
  EXPECT_EQ(failed.notes, "n");

  update_status_change([](UpdateStatus& s) { s.step = ""; });
  const auto unreachable = report_update_unreachable(app.handle(), "0.7.2", "gone");
  EXPECT_STREQ(unreachable.state, "unreachable");
  EXPECT_STREQ(unreachable.step, "");
  EXPECT_EQ(unreachable.error, "gone");
  EXPECT_EQ(unreachable.received, 5u);
  EXPECT_EQ(unreachable.total, 9u);

  const std::string log = test::file_text(app.update_log());
  EXPECT_NE(log.find("] failed for 0.7.2 at the keep: disk full\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] no answer for 0.7.2: gone\n"), std::string::npos) << log;
}

TEST_F(UpdateStatusTest, IntakeShowsANewerFailedInstallOnceAndDropsAnOlderOne) {
  const auto folder = app.update_folder();
  std::filesystem::create_directories(folder);
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(folder / name) << text;
  };
  // A kept download that is not newer goes; the failure record is read and removed.
  write("update.json", kept_download_json({"0.7.2", "sig"}));
  write("update.bin", "bytes");
  write("install-failed.json", failed_install_json({"0.7.3",
                                                    "the app in the download gives "
                                                    "no version"}));
  take_update_leftovers(app.handle());
  auto status = update_status_get();
  EXPECT_STREQ(status.state, "failed");
  EXPECT_STREQ(status.step, "install");
  EXPECT_EQ(status.version, "0.7.3");
  EXPECT_EQ(status.error, "the app in the download gives no version");
  EXPECT_FALSE(std::filesystem::exists(folder / "install-failed.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "update.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "update.json"));

  // A newer kept download stays; a record of the running version has no effect.
  update_status_change([](UpdateStatus& s) { s = UpdateStatus{}; });
  write("update.json", kept_download_json({"0.7.3", "sig"}));
  write("install-failed.json", failed_install_json({"0.7.2", "old"}));
  take_update_leftovers(app.handle());
  EXPECT_STREQ(update_status_get().state, "idle");
  EXPECT_TRUE(std::filesystem::exists(folder / "update.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "install-failed.json"));
}

// A kept download that is no longer newer may still be what another copy of the app is putting
// in place, and a failed install's record may be the one that copy has just written for its own
// next launch: while that copy holds the update folder, the intake leaves both.
TEST_F(UpdateStatusTest, IntakeLeavesTheFolderAloneWhileAnotherCopyHoldsIt) {
  const auto folder = app.update_folder();
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "update.json") << kept_download_json({"0.7.2", "sig"});
  std::ofstream(folder / "update.bin") << "bytes";
  std::ofstream(folder / "install-failed.json") << failed_install_json({"0.7.3", "it failed"});
  {
    test::OtherCopy other(folder);
    take_update_leftovers(app.handle());
    EXPECT_TRUE(std::filesystem::exists(folder / "update.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder / "update.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "install-failed.json"));
    EXPECT_STREQ(update_status_get().state, "idle");
  }
  // Once it has let go, the next launch takes them.
  take_update_leftovers(app.handle());
  EXPECT_FALSE(std::filesystem::exists(folder / "update.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "update.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "install-failed.json"));
  EXPECT_EQ(update_status_get().error, "it failed");
}

}  // namespace
}  // namespace vemo::update
