// Update runs against an update-host stand-in on loopback with releases the test signs.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/stand_in_server.hpp"
#include "update/archive_test_support.hpp"
#include "update/check_and_download.hpp"
#include "update/hand_over_files.hpp"
#include "update/install_state.hpp"
#include "update/other_copy.hpp"
#include "update/test_app.hpp"
#include "update/update_commands.hpp"
#include "update/updater.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A function-local static, so every test in the run signs with one key pair, and the public key
// that configure hands the updater always matches what publish and the cases sign with.
const test::TestSigner& signer() {
  static test::TestSigner s;
  return s;
}

class UpdateRun : public ::testing::Test {
 protected:
  // Resets the process-wide status and drains any pending install, so nothing carries over from an
  // earlier test or loop iteration. Tests that loop over cases call this again for each one, which
  // also rewrites release.tar.gz and latest.json.
  void SetUp() override {
    update_status_change([](UpdateStatus& s) { s = UpdateStatus{}; });
    (void)take_pending_install();
    // The archive holds a 0.7.3 bundle; the app itself reports 0.7.2, as the idle-state test
    // shows, so by default a newer release is on offer.
    archive = test::make_archive(test::bundle_entries("0.7.3"));
    // The temporary stream is closed at the end of the statement, so the archive is complete on
    // disk before its signature is published.
    std::ofstream(files.path() / "release.tar.gz", std::ios::binary) << archive;
    publish("0.7.3", signer().sign(archive));
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(host.port()); }
  // The same folder over plain http, which no release may use.
  std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(plain.port()); }

  // Writes latest.json with one platform entry keyed by platform_key() on the TLS host. Passing a
  // different file name lets a test name a file that does not exist, proving no download is
  // attempted.
  void publish(const std::string& version, const std::string& signature,
               const std::string& file = "release.tar.gz") {
    nlohmann::json doc{{"version", version},
                       {"notes", "Faster pages"},
                       {"notes_ar", "\u0635\u0641\u062d\u0627\u062a"},
                       {"pub_date", "2026-12-01T00:00:00Z"},
                       {"platforms",
                        {{std::string(platform_key()),
                          {{"url", base() + "/" + file}, {"signature", signature}}}}}};
    std::ofstream(files.path() / "latest.json") << doc.dump();
  }

  void configure(config::Context& context, const std::string& endpoint) const {
    // The updater reads one endpoint and the signer's public key; a test that erases this section
    // gets the unconfigured answer.
    context.configuration.plugins["updater"] = {{"endpoints", {endpoint}},
                                                {"pubkey", signer().pubkey()}};
  }

  // Blocks until the run ends and dereferences its result; timings default unless a test shortens
  // the watchdog.
  UpdateStatus run(const test::TestApp& app, bool download, WatchdogTimings timings = {}) {
    return *rt::block_on(check_and_download_update(app.handle(), download, timings));
  }

  // Tests search this text from a closing bracket onward, so whatever precedes it on each log line
  // does not matter.
  std::string log(const test::TestApp& app) const { return test::file_text(app.update_log()); }

  test::TempDir files;
  test::TempDir authority;
  test::StandInServer host{"update_host.py",
                           {files.path().string(), "--tls", authority.path().string()}};
  test::StandInServer plain{"update_host.py", {files.path().string()}};
  test::ScopedEnv trusted{"CURL_CA_BUNDLE", (authority.path() / "ca.pem").string()};
  std::string archive;
  test::TestApp app{[this](config::Context& c) { configure(c, base() + "/latest.json"); }};
};

TEST_F(UpdateRun, WithoutAnUpdaterSectionAnswersUnconfiguredAndLeavesTheRecord) {
  // A separate app whose configuration lacks the updater section; the fixture's app stays
  // configured.
  test::TestApp bare([](config::Context& c) { c.configuration.plugins.erase("updater"); });
  EXPECT_STREQ(run(bare, true).state, "unconfigured");
  // The unconfigured answer is returned only: the shared status record stays idle.
  EXPECT_STREQ(update_status_get().state, "idle");
  const auto answer = update_state_command(bare.handle());
  EXPECT_EQ(answer["state"], "unconfigured");
}

TEST_F(UpdateRun, BeforeAnyRunTheStateIsIdleWithTheRunningVersion) {
  // Before any run the answer is the reset status with the running version filled in.
  const auto answer = update_state_command(app.handle());
  // Compared as ordered objects: the members must come in the status's field order.
  EXPECT_EQ(answer, nlohmann::ordered_json::parse(R"({"state":"idle","current":"0.7.2","version":"",
      "notes":"","notes_ar":"","received":0,"total":0,"step":"","error":""})"));
}

TEST_F(UpdateRun, ANewerReleaseIsDescribedWithoutDownload) {
  // Passing false checks without downloading, so the update folder is never created.
  const auto status = run(app, false);
  EXPECT_STREQ(status.state, "available");
  EXPECT_EQ(status.current, "0.7.2");
  EXPECT_EQ(status.version, "0.7.3");
  EXPECT_EQ(status.notes, "Faster pages");
  EXPECT_EQ(status.notes_ar, "\u0635\u0641\u062d\u0627\u062a");
  EXPECT_NE(log(app).find("] check: 0.7.2 -> 0.7.3\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(app.update_folder()));
}

TEST_F(UpdateRun, NoNewerReleaseRemovesTheKeptDownloadButNotTheFailureRecord) {
  // The version decides first: a document that offers nothing newer needs no file for us.
  const std::pair<const char*, nlohmann::json> documents[] = {
      {"a complete document", nullptr},
      {"no platforms", {{"version", "0.7.2"}}},
      {"no entry for this platform", {{"version", "0.7.2"}, {"platforms", {{"other", {}}}}}},
      {"an empty entry",
       {{"version", "0.7.1"},
        {"platforms", {{std::string(platform_key()), {{"url", ""}, {"signature", ""}}}}}}},
  };
  // A null document stands for the complete one that publish writes. Each case leaves a download,
  // a partial record and a failure record, and only the failure record may survive. The last case
  // is older, 0.7.1, with an empty url and signature, and still ends as current.
  for (const auto& [what, document] : documents) {
    SCOPED_TRACE(what);
    // Restores status, pending install and files before this case overwrites latest.json.
    SetUp();
    if (document.is_null()) {
      publish("0.7.2", signer().sign(archive));
    } else {
      std::ofstream(files.path() / "latest.json") << document.dump();
    }
    fs::create_directories(app.update_folder());
    for (const char* name : {"update.bin", "update.json.part", "install-failed.json"}) {
      std::ofstream(app.update_folder() / name) << "x";
    }
    const auto status = run(app, true);
    EXPECT_STREQ(status.state, "current") << status.error;
    EXPECT_FALSE(fs::exists(app.update_folder() / "update.bin"));
    EXPECT_FALSE(fs::exists(app.update_folder() / "update.json.part"));
    EXPECT_TRUE(fs::exists(app.update_folder() / "install-failed.json"));
    EXPECT_NE(log(app).find("] check: 0.7.2 is up to date\n"), std::string::npos);
    // Removing the folder makes every case start without leftovers from the one before.
    fs::remove_all(app.update_folder());
  }
}

// The kept download may be what another copy of the app is putting in place right now: while
// that copy holds the update folder, a run that finds nothing newer leaves the files alone.
TEST_F(UpdateRun, NoNewerReleaseLeavesTheKeptDownloadWhileAnotherCopyHoldsTheFolder) {
  publish("0.7.2", signer().sign(archive));
  fs::create_directories(app.update_folder());
  for (const char* name : {"update.bin", "update.json"}) {
    std::ofstream(app.update_folder() / name) << "x";
  }
  // For as long as this object lives, another copy holds the update folder, so the run must leave
  // update.bin and update.json in place.
  test::OtherCopy other(app.update_folder());
  const auto status = run(app, false);
  EXPECT_STREQ(status.state, "current") << status.error;
  EXPECT_TRUE(fs::exists(app.update_folder() / "update.bin"));
  EXPECT_TRUE(fs::exists(app.update_folder() / "update.json"));
  EXPECT_NE(log(app).find("] check: 0.7.2 is up to date\n"), std::string::npos);
}

// A full download reports received and total equal to the archive size, keeps the file as
// update.bin with a record naming 0.7.3, and registers a pending install.
TEST_F(UpdateRun, ADownloadIsVerifiedKeptAndPending) {
  const auto status = run(app, true);
  ASSERT_STREQ(status.state, "ready") << status.error;
  EXPECT_EQ(status.received, archive.size());
  EXPECT_EQ(status.total, archive.size());
  EXPECT_EQ(test::file_text(app.update_folder() / "update.bin"), archive);
  const auto record = read_kept_download(app.update_folder());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "0.7.3");
  EXPECT_NE(log(app).find("] downloaded 0.7.3; put in place at the restart or the next launch\n"),
            std::string::npos);
  const auto pending = take_pending_install();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->archive, app.update_folder() / "update.bin");
  EXPECT_EQ(pending->release.version, "0.7.3");

  // "ready" is final: the next run answers at once, even with the host gone wrong.
  publish("0.7.4", "broken");
  const auto again = *rt::block_on(update_now_command(app.handle(), true));
  EXPECT_EQ(again["state"], "ready");
  EXPECT_EQ(again["version"], "0.7.3");
}

TEST_F(UpdateRun, TwoRunsAtOnceGoOneAfterTheOtherAndDownloadOnce) {
  // Both runs are spawned before either is joined, so they overlap.
  auto first = rt::spawn(check_and_download_update(app.handle(), true));
  auto second = rt::spawn(check_and_download_update(app.handle(), true));
  const auto a = rt::block_on(first.join());
  const auto b = rt::block_on(second.join());
  // Each join result and the status inside it must be present before they are read.
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_STREQ((*a)->state, "ready");
  EXPECT_STREQ((*b)->state, "ready");
  const std::string lines = log(app);
  // find equals rfind only when the text occurs once or not at all; with both runs ready, this
  // means one check and one download were shared by both runs.
  EXPECT_EQ(lines.find("] check: "), lines.rfind("] check: ")) << lines;
  EXPECT_EQ(lines.find("] downloaded 0.7.3"), lines.rfind("] downloaded 0.7.3")) << lines;
}

// Without a session bus two copies of the app can run for one user and share the update folder.
// While the other copy holds it, a run waits (no download into the same update.bin.part); when
// the other has kept this very release meanwhile, the run takes it as kept, and update.bin is
// that whole file.
TEST_F(UpdateRun, ARunWaitsWhileAnotherCopyHoldsTheUpdateFolder) {
  fs::create_directories(app.update_folder());
  // The kept pair is prepared outside the update folder; the other copy is given a shell command
  // that copies it into its working directory.
  std::ofstream(files.path() / "update.bin", std::ios::binary) << archive;
  std::ofstream(files.path() / "update.json")
      << kept_download_json({"0.7.3", signer().sign(archive)});
  // The release names exactly the signature in the kept record, so the pair matches what is
  // published.
  publish("0.7.3", read_kept_download(files.path())->signature);
  test::OtherCopy other(app.update_folder(), "cp '" + (files.path() / "update.bin").string() +
                                                 "' '" + (files.path() / "update.json").string() +
                                                 "' .");

  auto running = rt::spawn(check_and_download_update(app.handle(), true));
  // A fixed half-second wait. The checks below show only that within it the run neither finished
  // nor wrote a partial or whole file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(running.is_finished());
  EXPECT_FALSE(fs::exists(app.update_folder() / "update.bin.part"));
  EXPECT_FALSE(fs::exists(app.update_folder() / "update.bin"));

  // Once the other copy lets go, the run proceeds and must find the copied pair as this release's
  // kept download, logging it as kept and never as downloaded.
  other.release();
  const auto status = rt::block_on(running.join(), 30s);
  ASSERT_TRUE(status && *status);
  ASSERT_STREQ((*status)->state, "ready") << (*status)->error;
  EXPECT_EQ(test::file_text(app.update_folder() / "update.bin"), archive);
  const std::string lines = log(app);
  EXPECT_NE(lines.find("] download of 0.7.3 kept from an earlier run"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("] downloaded 0.7.3"), std::string::npos) << lines;
}

TEST_F(UpdateRun, AMatchingKeptDownloadIsUsedWithoutDownloading) {
  fs::create_directories(app.update_folder());
  std::ofstream(app.update_folder() / "update.bin", std::ios::binary) << archive;
  std::ofstream(app.update_folder() / "update.json")
      << kept_download_json({"0.7.3", signer().sign(archive)});
  // The signature in the record is what the release names, so sign once and publish that.
  const auto signature = read_kept_download(app.update_folder())->signature;
  // gone.tar.gz is never written, so a ready status can only come from the kept file.
  publish("0.7.3", signature, "gone.tar.gz");
  const auto status = run(app, true);
  ASSERT_STREQ(status.state, "ready") << status.error;
  EXPECT_EQ(status.received, archive.size());
  EXPECT_EQ(status.total, archive.size());
  EXPECT_NE(log(app).find("] download of 0.7.3 kept from an earlier run; put in place at the "
                          "restart or the next launch\n"),
            std::string::npos);
  EXPECT_TRUE(take_pending_install());
}

TEST_F(UpdateRun, EachFailureEndsInItsStateStepAndText) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* state;
    const char* step;
    std::string error_start;
  };
  // Each case rewrites the freshly published state; error_start is matched as a prefix, because
  // some messages end in text from the parser or the system.
  const Case cases[] = {
      {"a tampered file", [&] { publish("0.7.3", signer().sign(archive + "x")); }, "failed",
       "download",
       "the download was refused (the download is not the release's signed file (the "
       "signature does not match the file))"},
      {"a missing file", [&] { publish("0.7.3", signer().sign(archive), "none.tar.gz"); }, "failed",
       "download", "the download was refused (Download request failed with status: 404)"},
      {"an unreadable document", [&] { std::ofstream(files.path() / "latest.json") << "{"; },
       "failed", "check", "the release could not be read (the release document is not a JSON "},
      {"a document without a version", [&] { std::ofstream(files.path() / "latest.json") << "{}"; },
       "failed", "check", "the release could not be read (the release document names no version)"},
      // Any host, however well certified, is outside: its document is read within bounds.
      {"a document nested too deep",
       [&] {
         // A null placeholder is added, then its text is swapped for 100,000 nested empty arrays,
         // far past the 64-level limit the error names.
         nlohmann::json doc = nlohmann::json::parse(test::file_text(files.path() / "latest.json"));
         doc["x"] = nullptr;
         std::string text = doc.dump();
         const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
         text.replace(text.find("null"), 4, deep);
         std::ofstream(files.path() / "latest.json") << text;
       },
       "failed", "check",
       "the release could not be read (the release document nests deeper than 64 levels)"},
      {"a document larger than a release document may be",
       [&] {
         nlohmann::json doc = nlohmann::json::parse(test::file_text(files.path() / "latest.json"));
         // The notes alone are as long as the limit, so with the other fields the document is
         // larger than the limit allows.
         doc["notes"] = std::string(kMaxReleaseDocumentBytes, 'n');
         std::ofstream(files.path() / "latest.json") << doc.dump();
       },
       "failed", "check", "the release could not be read (the release document is larger than "},
      // Last, as the folder keeps what it leaves.
      {"an update folder whose lock is no file",
       [&] {
         // A directory where the lock file should be makes locking fail at the keep step; the
         // folder keeps it, hence this case runs last.
         fs::remove(app.update_folder() / "update.lock");
         fs::create_directories(app.update_folder() / "update.lock");
       },
       "failed", "keep", "the update folder could not be locked ("},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    const auto status = run(app, true);
    EXPECT_STREQ(status.state, c.state) << c.what;
    EXPECT_STREQ(status.step, c.step) << c.what;
    EXPECT_TRUE(status.error.starts_with(c.error_start)) << c.what << ": " << status.error;
    // No case may leave a kept download or a pending install behind.
    EXPECT_FALSE(fs::exists(app.update_folder() / "update.bin")) << c.what;
    EXPECT_FALSE(take_pending_install()) << c.what;
  }
}

TEST_F(UpdateRun, AnAddressThatDoesNotAnswerIsUnreachable) {
  test::TestApp closed([](config::Context& c) {
    // Nothing listens on loopback port 1, so the connection is refused at once.
    c.configuration.plugins["updater"] = {{"endpoints", {"http://127.0.0.1:1/latest.json"}},
                                          {"pubkey", signer().pubkey()}};
  });
  const auto status = run(closed, false);
  EXPECT_STREQ(status.state, "unreachable");
  // Unreachable carries no step, unlike failed.
  EXPECT_STREQ(status.step, "");
  EXPECT_TRUE(status.error.starts_with("could not reach the release address (")) << status.error;
  // Fetching the release on its own also yields nothing for a closed address.
  EXPECT_FALSE(*rt::block_on(fetch_release(closed.handle())));
}

// A network attacker who could read or replace plain http would pick what the user is offered.
TEST_F(UpdateRun, ReleasesTravelOverHttpsOnlyRedirectsIncluded) {
  const auto redirect_to = [](const std::string& from, const std::string& to) {
    std::string escaped;
    for (const char c : to)
      escaped += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
    return from + "/redirect?to=" + escaped;
  };
  struct Case {
    const char* what;
    std::string endpoint;
    std::string file_url;
    std::string error_start;
  };
  // A plain-http release address and a plain-http file are each refused, whether named directly or
  // reached through a redirect from the TLS host; a refused release address and a refused file
  // give different message prefixes but the same unreachable state.
  const Case cases[] = {
      {"a release address over http", plain_base() + "/latest.json", base() + "/release.tar.gz",
       "could not reach the release address (bad address: "},
      {"a release address redirected to http", redirect_to(base(), plain_base() + "/latest.json"),
       base() + "/release.tar.gz", "could not reach the release address (bad address: "},
      {"a file over http", base() + "/latest.json", plain_base() + "/release.tar.gz",
       "the download stopped (bad address: "},
      {"a file redirected to http", base() + "/latest.json",
       redirect_to(base(), plain_base() + "/release.tar.gz"),
       "the download stopped (bad address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    nlohmann::json doc{{"version", "0.7.3"},
                       {"platforms",
                        {{std::string(platform_key()),
                          {{"url", c.file_url}, {"signature", signer().sign(archive)}}}}}};
    std::ofstream(files.path() / "latest.json") << doc.dump();
    // A per-case app pointed at this case's endpoint; it captures c by reference and is used only
    // within this iteration.
    test::TestApp app_at([&](config::Context& context) { configure(context, c.endpoint); });
    const auto status = run(app_at, true);
    EXPECT_STREQ(status.state, "unreachable");
    EXPECT_TRUE(status.error.starts_with(c.error_start)) << status.error;
    EXPECT_FALSE(fs::exists(app_at.update_folder() / "update.bin"));
    EXPECT_FALSE(take_pending_install());
  }
}

TEST_F(UpdateRun, AStalledDownloadIsCutByTheWatchdog) {
  nlohmann::json doc{{"version", "0.7.3"},
                     {"platforms",
                      {{std::string(platform_key()),
                        {{"url", base() + "/stall"}, {"signature", signer().sign(archive)}}}}}};
  std::ofstream(files.path() / "latest.json") << doc.dump();
  // A 50 ms period and 300 ms limit end the stall in well under a second, instead of the default
  // timings.
  const auto status = run(app, true, {.period = 50ms, .stall_limit = 300ms});
  EXPECT_STREQ(status.state, "unreachable");
  EXPECT_EQ(status.error, "the download stopped moving");
  // The stall address announces 100 bytes and sends 3 before stopping, as the received and total
  // here show.
  EXPECT_EQ(status.received, 3u);
  EXPECT_EQ(status.total, 100u);
}

TEST(DownloadWatchdog, CountsChangesAndCompleteDownloadsAsProgress) {
  const auto t0 = rt::Clock::now();
  DownloadWatchdog watchdog(t0);
  UpdateStatus s;
  s.received = 0;
  // The first tick counts as progress, so the stall clock starts at 15 s: 314 s is 299 s later and
  // not yet stalled, while 315 s reaches the 300 s limit and is.
  EXPECT_FALSE(watchdog.stalled(s, t0 + 15s, 300s));  // the first tick always counts
  EXPECT_FALSE(watchdog.stalled(s, t0 + 314s, 300s));
  EXPECT_TRUE(watchdog.stalled(s, t0 + 315s, 300s));
  // Everything announced is in: the clock keeps restarting.
  DownloadWatchdog complete(t0);
  s.received = s.total = 10;
  // With received equal to total, each tick restarts the clock, so 99 ticks 15 s apart, 1485 s in
  // all, never stall.
  for (int tick = 1; tick < 100; ++tick) {
    EXPECT_FALSE(complete.stalled(s, t0 + tick * 15s, 300s));
  }
}

}  // namespace
}  // namespace vemo::update
