// The window-state plug-in: its file, what it captures and puts back by flag, and when it saves
// and restores.

#include "framework/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "framework/fake_backend.hpp"
#include "framework/internal/window_state_file.hpp"
#include "framework/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::fw {
namespace {

using detail::WindowState;
using detail::WindowStates;
using test::FakeApp;
using test::FakeWindow;

// Parent folders are created first, so a test file can sit in a folder that does not exist yet.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Writing creates the missing "deep" folder. Reading the file back gives equal states, and no file
// with ".part" appended is left beside it.
TEST(WindowStateFile, RoundTrip) {
  vemo::test::TempDir dir;
  const auto file = dir.path() / "deep" / ".window-state.json";
  const WindowStates states{
      {"reader", WindowState{1180, 820, -5, 40, true, false, false, true}},
      {"other", WindowState{}},
  };
  ASSERT_TRUE(detail::write_window_states(file, states));
  EXPECT_EQ(detail::read_window_states(file), states);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));
}

TEST(WindowStateFile, DamagedFilesGiveWhatCanBeRead) {
  vemo::test::TempDir dir;
  const auto file = dir.path() / ".window-state.json";
  // A missing file, empty text, non-JSON text, a top level that is not an object, and an entry
  // that is not an object all read as an empty map.
  EXPECT_TRUE(detail::read_window_states(file).empty());  // missing
  for (const char* text : {"", "not json", "[1,2]", "\"reader\"", "{\"reader\": 3}"}) {
    write_text(file, text);
    EXPECT_TRUE(detail::read_window_states(file).empty()) << text;
  }
  // A FIFO would block the start for good, a link to an endless file would never end.
  std::filesystem::remove(file);
  // The FIFO has no writer, so a read that opened it and waited would never return. The test
  // expects an empty result instead.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(detail::read_window_states(file).empty());
  std::filesystem::remove(file);
  // /dev/zero never ends, so the read has to stop and give an empty result.
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_TRUE(detail::read_window_states(file).empty());
  std::filesystem::remove(file);
  // Fields of the wrong type keep their defaults; the others are taken.
  write_text(file, R"({"reader": {"width": "wide", "height": 600, "x": -3, "maximized": 1,
                        "visible": false}})");
  const auto states = detail::read_window_states(file);
  ASSERT_EQ(states.size(), 1u);
  // Width stays 0 because "wide" is a string, and maximized stays false because 1 is a number.
  // Height 600, x -3 and visible false are taken.
  const WindowState expected{0, 600, -3, 0, false, false, true, false};
  EXPECT_EQ(states.at("reader"), expected);
}

TEST(WindowStateFlags, CaptureAndApplyOnlyWhatTheFlagsSelect) {
  FakeApp app;
  auto window = app.open("reader", "vemo://localhost/");
  window->size = {1000, 700};
  window->position = {30, 40};
  window->maximized = true;
  window->decorated = false;
  const WindowState previous{1, 2, 3, 4, false, false, true, false};

  // Size and maximized come from the window. Position and the remaining fields keep the values
  // from `previous`.
  const auto sized = detail::capture_window_state(*window, kStateSize | kStateMaximized, previous);
  EXPECT_EQ(sized, (WindowState{1000, 700, 3, 4, true, false, true, false}));
  // kStateAll takes everything from the window, including position 30,40 and the removed
  // decorations.
  const auto all = detail::capture_window_state(*window, kStateAll, previous);
  EXPECT_EQ(all, (WindowState{1000, 700, 30, 40, true, true, false, false}));

  // A minimized window keeps the geometry saved before.
  window->minimized = true;
  // While the window is minimized, the width saved before (1) is kept instead of the window's
  // 1000.
  EXPECT_EQ(detail::capture_window_state(*window, kStateAll, previous).width, 1u);

  auto fresh = app.open("fresh", "vemo://localhost/");
  // Only position and fullscreen are applied. Size, maximized and decorations keep the fake's
  // initial values.
  detail::apply_window_state(*fresh, WindowState{900, 500, 50, 60, true, true, false, true},
                             kStatePosition | kStateFullscreen, app.backend->screens);
  EXPECT_EQ(fresh->position, (PhysicalPosition{50, 60}));
  EXPECT_TRUE(fresh->fullscreen);
  EXPECT_EQ(fresh->size, (PhysicalSize{800, 600}));  // size not selected
  EXPECT_FALSE(fresh->maximized);
  EXPECT_TRUE(fresh->decorated);

  // A position on no screen is not used.
  detail::apply_window_state(*fresh, WindowState{900, 500, 5000, 60, false, true, true, false},
                             kStateAll, app.backend->screens);
  EXPECT_EQ(fresh->position, (PhysicalPosition{50, 60}));
  EXPECT_EQ(fresh->size, (PhysicalSize{900, 500}));
}

TEST(WindowStatePlugin, SavesAtCloseAndExitAndRestoresOverTheInitialSize) {
  vemo::test::TempDir home;
  // HOME points at a temporary folder, so app_data_dir and the state file land inside it.
  vemo::test::ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::path file;
  {
    FakeApp app({}, {window_state_plugin()});
    ASSERT_TRUE(app.core->start());
    file = app_data_dir(app.handle()).value() / ".window-state.json";
    auto reader = app.open("reader", "vemo://localhost/");
    auto other = app.open("other", "vemo://localhost/");
    reader->size = {1180, 820};
    other->size = {300, 200};
    // Closing "other" saves its own entry at once. "reader", still open, has no entry yet.
    other->close();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(detail::read_window_states(file).count("reader"), 0u);  // not yet: still open
    EXPECT_EQ(detail::read_window_states(file).at("other").width, 300u);

    reader->size = {1000, 750};
    // Exiting saves the windows still open and records the end code once in `ended`.
    app.core->request_exit(0);
    ASSERT_EQ(app.ended.size(), 1u);
  }
  // The first app is gone by now, and the file holds reader's last size, 1000x750.
  EXPECT_EQ(detail::read_window_states(file).at("reader").height, 750u);

  FakeApp next({}, {window_state_plugin()});
  ASSERT_TRUE(next.core->start());
  auto reader = next.open("reader", "vemo://localhost/");
  // The saved size replaces the initial 800x600, and the restored window is visible. A label with
  // no entry keeps 800x600.
  EXPECT_EQ(reader->size, (PhysicalSize{1000, 750}));
  EXPECT_TRUE(reader->visible);
  auto unknown = next.open("unknown", "vemo://localhost/");
  EXPECT_EQ(unknown->size, (PhysicalSize{800, 600}));
}

}  // namespace
}  // namespace vemo::fw
