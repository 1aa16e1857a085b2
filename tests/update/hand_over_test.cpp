// The launch hand-over's early exits: each goes on with the launch and leaves its line or none.

#include <gtest/gtest.h>

#include <fstream>

#include "update/hand_over.hpp"
#include "update/hand_over_files.hpp"
#include "update/install_state.hpp"
#include "update/test_app.hpp"
#include "update/test_signer.hpp"

namespace vemo::update {
namespace {

namespace fs = std::filesystem;

TEST(HandOverKeptUpdate, GoesOnWithTheLaunchUnlessTheAddressNamesTheKeptRelease) {
  struct Case {
    const char* what;
    bool configured;
    const char* kept_version;
    std::string log;
  };
  const Case cases[] = {
      {"no updater section", false, "0.7.3", ""},
      {"a kept download of the running version", true, "0.7.2", ""},
      {"a release address that does not answer", true, "0.7.3",
       "launch: 0.7.3 kept, not put in place: the release address did not name it\n"},
  };
  for (const auto& c : cases) {
    test::TestApp app([&](config::Context& context) {
      if (!c.configured) {
        context.configuration.plugins.erase("updater");
        return;
      }
      context.configuration.plugins["updater"] = {{"endpoints", {"http://127.0.0.1:1/latest.json"}},
                                                  {"pubkey", "unused"}};
    });
    fs::create_directories(app.update_folder());
    std::ofstream(app.update_folder() / "update.json")
        << kept_download_json({c.kept_version, "sig"});
    std::ofstream(app.update_folder() / "update.bin") << "bytes";

    hand_over_kept_update(app.handle(), {.stop_reader_server = [](const fw::AppHandle&) {},
                                         .save_opened_list = [](const fw::AppHandle&) {}});

    const std::string log =
        fs::exists(app.update_log()) ? test::file_text(app.update_log()) : std::string();
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.what;
    } else {
      EXPECT_TRUE(log.ends_with("] " + c.log)) << c.what << ": " << log;
    }
    // The download stays for a later restart or launch, and nothing was installed.
    EXPECT_TRUE(fs::exists(app.update_folder() / "update.bin")) << c.what;
    EXPECT_FALSE(take_pending_install()) << c.what;
  }
}

// An install killed while unpacking left its folder; the next launch clears it before anything
// else, also without an updater section.
TEST(HandOverKeptUpdate, ClearsWhatAKilledInstallLeftInTheTemporaryFolder) {
  test::TestApp app(
      [](config::Context& context) { context.configuration.plugins.erase("updater"); });
  test::TempDir temporary;
  test::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
  const fs::path left = temporary.path() / "vemo-one-update-Ab12Cd";
  fs::create_directories(left / "Vemo One.app/Contents");
  std::ofstream(left / "Vemo One.app/Contents/Info.plist") << "half";

  hand_over_kept_update(app.handle(), {.stop_reader_server = [](const fw::AppHandle&) {},
                                       .save_opened_list = [](const fw::AppHandle&) {}});

  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace vemo::update
