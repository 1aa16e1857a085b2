#include "main/obtain_context.hpp"

#include <gtest/gtest.h>

#include "base/panic.hpp"

namespace vemo::shell {
namespace {

config::Context real_context() {
  return config::build_context(config::PageAssets({}));
}

TEST(ObtainContext, BuildsOnItsOwnThread) {
  const auto context = obtain_context(real_context);
  EXPECT_EQ(context.package_details.semantic_version.text(), "0.7.2");
  EXPECT_TRUE(config::updater_configured(context.configuration));
}

TEST(ObtainContextDeathTest, ABuildThatPanicsEndsTheProcessWith101) {
  // The panic hook prints the panic first; then comes the one line of exactly 55 bytes.
  const std::string line = "the generated vemo-fw Context panicked during creation\n";
  ASSERT_EQ(line.size(), 55u);
  EXPECT_EXIT(obtain_context([]() -> config::Context {
                panic("a result that had to be a success was an error: bad glob");
              }),
              testing::ExitedWithCode(101),
              "bad glob\n(.|\n)*the generated vemo-fw Context panicked during creation\n$");
}

TEST(ObtainContextDeathTest, AThreadThatCannotStartEndsTheProcessWith101) {
  EXPECT_EXIT(run_or_exit_on_panic([] { obtain_context(real_context, std::size_t{1} << 60); }),
              testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace vemo::shell
