// The install's outcome: update.log, install-failed.json and the discarded download.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "update/archive_test_support.hpp"
#include "update/hand_over_files.hpp"
#include "update/install_state.hpp"
#include "update/other_copy.hpp"
#include "update/pkexec_stand_in.hpp"
#include "update/put_in_place.hpp"
#include "update/test_app.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;

// No reading server runs in these tests.
const StopReaderServer no_server = [](const fw::AppHandle&) {};

const test::TestSigner& signer() {
  static test::TestSigner s;
  return s;
}

struct Kept {
  test::TestApp app{[](config::Context& c) {
    c.configuration.plugins["updater"] = {{"endpoints", {"http://127.0.0.1:1/latest.json"}},
                                          {"pubkey", signer().pubkey()}};
  }};
  fs::path folder = app.update_folder();

  PendingUpdate keep(const std::string& archive_version, const std::string& release_version) {
    return keep(test::bundle_entries(archive_version), release_version);
  }
  PendingUpdate keep(const std::vector<test::Entry>& entries, const std::string& release_version) {
    fs::create_directories(folder);
    const std::string archive = test::make_archive(entries);
    const std::string signature = signer().sign(archive);
    std::ofstream(folder / "update.bin", std::ios::binary) << archive;
    std::ofstream(folder / "update.json") << kept_download_json({release_version, signature});
    return {Release{.version = release_version, .signature = signature}, folder / "update.bin"};
  }
  std::optional<FailedInstall> failure() const { return read_failed_install(folder); }
};

TEST(PutInPlace, ARefusedArchiveIsLoggedRecordedAndDiscarded) {
  struct Case {
    const char* archive_version;
    const char* error;
  };
  const Case cases[] = {
      {"0.7.4", "the download is 0.7.4, not the 0.7.3 the release names"},
      // Vetted, but this test program runs from no bundle: the install step itself refuses.
      {"0.7.3", "the update was not put in place (this copy does not run from an app bundle)"},
  };
  for (const auto& c : cases) {
    Kept kept;
    put_in_place(kept.app.handle(), kept.keep(c.archive_version, "0.7.3"));
    const auto failure = kept.failure();
    ASSERT_TRUE(failure) << c.error;
    EXPECT_EQ(failure->version, "0.7.3");
    EXPECT_EQ(failure->error, c.error);
    EXPECT_NE(test::file_text(kept.app.update_log())
                  .find(std::string("] restart: 0.7.3 failed: ") + c.error + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(kept.folder / "update.bin"));
    EXPECT_FALSE(fs::exists(kept.folder / "update.json"));
  }
}

// A hostile entry name reaches update.log through its refusal, but as one line.
TEST(PutInPlace, AnEntryNameCannotForgeAnUpdateLogLine) {
  Kept kept;
  const std::string forged = "Vemo One.app/x\n[1700000000] restart: 0.7.3 is in place";
  auto entries = test::bundle_entries("0.7.3");
  entries.insert(entries.end(), {{forged}, {forged}});
  put_in_place(kept.app.handle(), kept.keep(entries, "0.7.3"));
  const std::string log = test::file_text(kept.app.update_log());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(
      log.ends_with("] restart: 0.7.3 failed: the download names Vemo "
                    "One.app/x\\x0a[1700000000] restart: 0.7.3 is in place twice\n"))
      << log;
  // The record keeps the text as it is: JSON escapes it.
  const auto failure = kept.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, "the download names " + forged + " twice");
}

// A restart while another copy of the app holds the update folder waits for it, then acts on what
// the other copy left: its kept download still there is put in place as usual (here the install
// step refuses, as this program runs from no bundle); one the other copy took is neither put in
// place nor recorded as a failure.
TEST(PutInPlace, WaitsWhileAnotherCopyHoldsTheUpdateFolder) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* other_does;
    std::string log;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"the other copy leaves the download", "",
       "] restart: 0.7.3 failed: the update was not put in place (this copy does not run from an "
       "app bundle)\n",
       "the update was not put in place (this copy does not run from an app bundle)"},
      {"the other copy takes the download", "rm update.bin update.json",
       "] restart: 0.7.3 not put in place: another copy of the app took the kept download\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Kept kept;
    auto pending = kept.keep("0.7.3", "0.7.3");
    test::OtherCopy other(kept.folder, c.other_does);
    std::thread restart([&] { put_in_place(kept.app.handle(), pending); });
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(fs::exists(kept.folder / "update.bin")) << "not yet discarded";
    EXPECT_FALSE(fs::exists(kept.app.update_log())) << "nothing logged yet";

    other.release();
    restart.join();
    const std::string log = test::file_text(kept.app.update_log());
    EXPECT_TRUE(log.ends_with(c.log)) << log;
    const auto failure = kept.failure();
    EXPECT_EQ(failure ? std::optional(failure->error) : std::nullopt, c.failure);
    EXPECT_FALSE(fs::exists(kept.folder / "update.bin"));
  }
}

// A copy that holds the update folder past the wait keeps its download: nothing is put in place,
// discarded or recorded here.
TEST(PutInPlace, GivesUpWhenAnotherCopyHoldsTheUpdateFolderPastTheWait) {
  using namespace std::chrono_literals;
  Kept kept;
  auto pending = kept.keep("0.7.3", "0.7.3");
  test::OtherCopy other(kept.folder);
  put_in_place(kept.app.handle(), pending, {.limit = 300ms, .interval = 10ms});
  EXPECT_TRUE(test::file_text(kept.app.update_log())
                  .ends_with("] restart: 0.7.3 not put in place: another copy of the app holds "
                             "the update folder\n"));
  EXPECT_TRUE(fs::exists(kept.folder / "update.bin"));
  EXPECT_TRUE(read_kept_download(kept.folder));
  EXPECT_FALSE(kept.failure());
}

// Run by the test below inside a copy of this program that sits in a bundle; on its own it is
// disabled, since this program normally runs from no bundle.
TEST(PutInPlace, DISABLED_FromInsideABundle) {
  Kept kept;
  put_in_place(kept.app.handle(), kept.keep("0.7.3", "0.7.3"));
  EXPECT_FALSE(kept.failure());
  EXPECT_NE(test::file_text(kept.app.update_log()).find("] restart: 0.7.3 is in place\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(kept.folder / "update.bin"));
}

TEST(PutInPlace, AVettedArchiveReplacesTheRunningBundle) {
  test::TempDir dir;
  const fs::path bundle = dir.path() / "apps" / "Vemo One.app";
  const fs::path program = bundle / "Contents/MacOS/test_update_install";
  fs::create_directories(program.parent_path());
  fs::copy_file("/proc/self/exe", program);
  std::ofstream(bundle / "Contents/Info.plist") << test::info_plist("0.7.2");

  const std::string command = "TMPDIR='" + dir.path().string() + "' '" + program.string() +
                              "' --gtest_also_run_disabled_tests "
                              "--gtest_filter=PutInPlace.DISABLED_FromInsideABundle >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the copy in the bundle failed its checks";
  EXPECT_EQ(test::file_text(bundle / "Contents/Info.plist"), test::info_plist("0.7.3"));
  EXPECT_EQ(test::file_text(bundle / "Contents/MacOS/vemo-one"), "#!/bin/sh\necho 0.7.3\n");
  EXPECT_FALSE(fs::exists(program));
  // The unpacking folder went with the old bundle in it.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{dir.path() / "apps"});
}

// Run by the test below inside a copy of this program that sits in a bundle whose folder refuses
// writing, where pkexec dismisses the prompt; on its own it is disabled.
TEST(PutInPlace, DISABLED_AdministratorRightsDismissed) {
  Kept kept;
  put_in_place(kept.app.handle(), kept.keep("0.7.3", "0.7.3"));
  const std::string error =
      "the update was not put in place (administrator rights were not given (the request was "
      "dismissed))";
  const auto failure = kept.failure();
  EXPECT_EQ(failure ? failure->error : "", error);
  const std::string log = test::file_text(kept.app.update_log());
  const auto said = log.find(
      "] restart: administrator step: Error executing command as another user: Request "
      "dismissed\n");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_GT(log.find("] restart: 0.7.3 failed: " + error + "\n"), said) << log;
}

// The same, where the step puts the release in place but cannot remove the old bundle: the update
// is no failure, and its line says what stayed.
TEST(PutInPlace, DISABLED_OldBundleKept) {
  Kept kept;
  put_in_place(kept.app.handle(), kept.keep("0.7.3", "0.7.3"));
  EXPECT_FALSE(kept.failure());
  const std::string log = test::file_text(kept.app.update_log());
  const std::string why = "Contents/MacOS/vemo-one: Operation not permitted";
  const auto said = log.find("] restart: administrator step: " + why + "\n");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_GT(
      log.find("] restart: 0.7.3 is in place; the old bundle could not be removed: " + why + "\n"),
      said)
      << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

// What pkexec and the step with administrator rights wrote last goes to update.log, before the
// line of the outcome, which reads as its own; only a failed install is recorded as one.
TEST(PutInPlace, TheLastLinesOfTheAdministratorStepGoToTheUpdateLog) {
  struct Case {
    const char* what;
    const char* answer;  // what the stand-in for pkexec writes and how it ends
    const char* checks;  // the test that the copy in the bundle runs
  };
  const Case cases[] = {
      {"the prompt dismissed",
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "PutInPlace.DISABLED_AdministratorRightsDismissed"},
      {"in place, the old bundle kept",
       "echo 'the step with administrator rights has begun' >&2\n"
       "echo 'Contents/MacOS/vemo-one: Operation not permitted' >&2; exit 68",
       "PutInPlace.DISABLED_OldBundleKept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path apps = dir.path() / "apps";
    const fs::path bundle = apps / "Vemo One.app";
    const fs::path program = bundle / "Contents/MacOS/test_update_install";
    fs::create_directories(program.parent_path());
    fs::copy_file("/proc/self/exe", program);
    std::ofstream(bundle / "Contents/Info.plist") << test::info_plist("0.7.2");
    const fs::path stand_in = dir.path() / "pkexec";
    std::ofstream(stand_in) << "#!/bin/sh\n" << c.answer << "\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    // Root, whom modes do not stop, is refused only by an immutable folder.
    const std::string quoted = "'" + apps.string() + "'";
    if (::geteuid() != 0 || std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "the bundle's folder cannot be made to refuse writing here";
    }
    const std::string command = "TMPDIR='" + dir.path().string() + "' '" + program.string() +
                                "' --gtest_also_run_disabled_tests --gtest_filter=" + c.checks +
                                " >/dev/null";
    int status = -1;
    const bool covered =
        test::with_pkexec_stand_in(stand_in, [&] { status = std::system(command.c_str()); });
    std::system(("chattr -i " + quoted).c_str());
    if (!covered) GTEST_SKIP() << "no stand-in can be put at /usr/bin/pkexec here";
    EXPECT_EQ(status, 0) << "the copy in the bundle failed its checks";
    EXPECT_EQ(test::file_text(bundle / "Contents/Info.plist"), test::info_plist("0.7.2"));
  }
}

// The routine runs once per process, so one test walks the first and the second caller.
TEST(InstallKeptUpdate, TheFirstCallerRecordsAMissingArchiveAndLaterCallersDoNothing) {
  Kept kept;
  auto pending = kept.keep("0.7.3", "0.7.3");
  fs::remove(pending.archive);
  put_pending_install(pending);

  EXPECT_TRUE(install_with_lock(kept.app.handle(), true, no_server));
  EXPECT_EQ(install_state(), InstallState::done);
  const auto failure = kept.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error, "the download could not be read (No such file or directory)");
  EXPECT_FALSE(fs::exists(kept.folder / "update.json"));
  EXPECT_FALSE(take_pending_install());

  // A later caller finds the work done, even with an update pending.
  fs::remove(kept.folder / "install-failed.json");
  put_pending_install(kept.keep("0.7.3", "0.7.3"));
  EXPECT_FALSE(install_with_lock(kept.app.handle(), true, no_server));
  EXPECT_TRUE(take_pending_install());
  EXPECT_TRUE(fs::exists(kept.folder / "update.bin"));
  EXPECT_FALSE(kept.failure());
}

}  // namespace
}  // namespace vemo::update
