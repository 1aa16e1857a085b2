#include "main/obtain_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "base/panic.hpp"

namespace vemo::shell {
namespace {

config::Context real_context() {
  return config::build_context(config::PageAssets({}));
}

TEST(ObtainContext, BuildsOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  pthread_t builder{};
  std::size_t stack = 0;
  const auto context = obtain_context([&] {
    builder = pthread_self();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return real_context();
  });
  EXPECT_FALSE(pthread_equal(builder, pthread_self()));
  EXPECT_EQ(stack, kContextStackSize);
  EXPECT_EQ(context.package_details.semantic_version.text(), "0.7.2");
  // The scope stores start, and stay, empty.
  EXPECT_TRUE(context.access_rules.command_scope_state.empty());
  ASSERT_TRUE(context.access_rules.global_scope_state);
  EXPECT_TRUE(context.access_rules.global_scope_state->values.empty());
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
