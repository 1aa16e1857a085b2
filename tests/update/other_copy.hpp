#pragma once
// Another copy of the application for the same user, as far as the update folder is concerned:
// a separate process (flock(1)) that holds update.lock from its start until the test lets it go,
// and runs a shell command in the folder just before it lets go.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

namespace vemo::test {

class OtherCopy {
 public:
  OtherCopy(const std::filesystem::path& folder, const std::string& before_release = "") {
    const std::string quoted = "'" + folder.string() + "'";
    const std::string held = "'" + (signals_ / "held").string() + "'";
    const std::string go = "'" + (signals_ / "go").string() + "'";
    auto child = rt::spawn_process(
        {.program = "flock",
         .args = {"-x", (folder / "update.lock").string(), "sh", "-c",
                  ": > " + held + "; while [ ! -e " + go + " ]; do sleep 0.02; done; cd " + quoted +
                      " && " + (before_release.empty() ? ":" : before_release)}});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(signals_ / "held") &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(signals_ / "held")) << "the other copy never took the lock";
  }
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;
  ~OtherCopy() { release(); }

  // Runs the command, lets go of the lock and waits until the process has ended.
  void release() {
    if (!child_) return;
    { std::ofstream(signals_ / "go"); }
    (void)child_->wait();
    child_.reset();
  }

 private:
  TempDir signals_dir_;
  std::filesystem::path signals_ = signals_dir_.path();
  std::optional<rt::Child> child_;
};

}  // namespace vemo::test
