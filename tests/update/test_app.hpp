#pragma once
// An application on the framework's display-less test backend, with the compiled-in context
// edited by the test (its updater section, say), and a home folder of its own.

#include <functional>
#include <memory>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/fake_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vemo::test {

struct TestApp {
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  std::shared_ptr<fw::detail::AppCore> core;

  explicit TestApp(const std::function<void(config::Context&)>& edit = {}) {
    auto context = config::build_context(config::embedded_page_assets());
    if (edit) edit(context);
    core = std::make_shared<fw::detail::AppCore>(std::move(context),
                                                 std::vector<std::shared_ptr<fw::Plugin>>{},
                                                 fw::detail::Hooks{}, "the-key");
    core->set_backend(std::make_unique<fw::test::FakeBackend>());
  }
  fw::AppHandle handle() const { return core->handle(); }
  std::filesystem::path update_folder() const {
    return home.path() / "Library/Caches/one.vemo.desktop/update";
  }
  std::filesystem::path update_log() const {
    return home.path() / "Library/Logs/one.vemo.desktop/update.log";
  }
};

}  // namespace vemo::test
