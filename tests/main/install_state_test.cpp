#include "update/install_state.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "framework/fake_backend.hpp"
#include "main/reader_server.hpp"
#include "runtime/process.hpp"

namespace vemo::update {
namespace {

TEST(InstallKeptUpdate, OnlyTheFirstCallerRunsAndTheSecondStopsNothing) {
  ASSERT_EQ(install_state(), InstallState::idle) << "run this test on its own";
  fw::test::FakeApp app;
  EXPECT_TRUE(install_with_lock(app.handle(), false, shell::stop_reader_server));
  EXPECT_EQ(install_state(), InstallState::done);

  // A server registered after the first run, and an update waiting: the second caller, even one
  // asking to install, touches neither.
  auto child = rt::spawn_process({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  auto server = std::make_shared<shell::ReaderServer>(std::move(*child));
  ASSERT_TRUE(app.handle().manage(server));
  put_pending_install({Release{.version = "9.9.9"}, "/nowhere/update.bin"});

  EXPECT_FALSE(install_with_lock(app.handle(), true, shell::stop_reader_server));
  EXPECT_TRUE(server->with_child([](auto& slot) { return slot.has_value(); }));
  EXPECT_EQ(::kill(pid, 0), 0) << "the server still runs";
  auto pending = take_pending_install();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->release.version, "9.9.9");

  server->with_child([](auto& slot) {
    (void)slot->kill(SIGKILL);
    (void)slot->wait();
  });
}

}  // namespace
}  // namespace vemo::update
