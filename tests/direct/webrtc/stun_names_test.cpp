#include "direct/webrtc/stun_names.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/silent_resolver.hpp"

namespace vemo::direct::webrtc {
namespace {

using namespace std::chrono_literals;

// Lookups that end only when the test says, on a clock that moves only when the test says.
struct TestResolver {
  std::mutex mutex;
  std::vector<StunNames::LookUpDone> under_way;
  int started = 0;
  std::atomic<rt::Clock::duration> elapsed{};
  const rt::Clock::time_point start = rt::Clock::now();

  static StunNames names(const std::shared_ptr<TestResolver>& resolver) {
    return StunNames(
        [resolver](const std::string&, StunNames::LookUpDone done) {
          std::lock_guard lock(resolver->mutex);
          ++resolver->started;
          resolver->under_way.push_back(std::move(done));
        },
        [resolver] { return resolver->start + resolver->elapsed.load(); });
  }

  int lookups() {
    std::lock_guard lock(mutex);
    return started;
  }

  void end_lookups(const std::optional<std::string>& address) {
    std::vector<StunNames::LookUpDone> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(under_way);
    }
    for (const auto& done : ending)
      done(address);
  }
};

// What a connection is handed as time goes by and lookups end. A slow resolver must not leave
// connections without a STUN server while an address found earlier still serves, and a failure
// must not stop lookups for long.
TEST(StunNamesTest, AConnectionGetsTheLastAddressFoundWhileANewLookupRuns) {
  constexpr const char* kFailed = "(failed)";
  struct Step {
    std::chrono::seconds at;
    // The lookups under way end with this address (or fail) right after the asking.
    std::optional<std::string> lookups_end;
    std::optional<std::string> handed;
    int lookups;  // started by then
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"an address found serves 30 s without a new lookup",
       {{0s, "192.0.2.7", "192.0.2.7", 1}, {29s, {}, "192.0.2.7", 1}}},
      {"after 30 s a lookup starts, and the last address serves meanwhile, up to an hour",
       {{0s, "192.0.2.7", "192.0.2.7", 1},
        {31s, {}, "192.0.2.7", 2},
        {3599s, {}, "192.0.2.7", 2},
        {3601s, {}, std::nullopt, 2},
        {3602s, "192.0.2.8", "192.0.2.8", 2}}},
      {"a failed lookup is asked again 5 s after it failed",
       {{0s, kFailed, std::nullopt, 1},
        {4s, {}, std::nullopt, 1},
        {6s, "192.0.2.7", "192.0.2.7", 2}}},
      {"a failure leaves the last address in use",
       {{0s, "192.0.2.7", "192.0.2.7", 1},
        {40s, kFailed, "192.0.2.7", 2},
        {44s, {}, "192.0.2.7", 2},
        {46s, {}, "192.0.2.7", 3}}},
      {"a lookup that is not over in 2 s serves the connections after it",
       {{0s, {}, std::nullopt, 1}, {1s, "192.0.2.7", "192.0.2.7", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto resolver = std::make_shared<TestResolver>();
    const StunNames names = TestResolver::names(resolver);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      resolver->elapsed = step.at;
      rt::Task<std::optional<std::string>> asking = names.address_of("stun.vemo-test.invalid");
      EXPECT_EQ(resolver->lookups(), step.lookups);
      if (step.lookups_end) {
        resolver->end_lookups(*step.lookups_end == kFailed ? std::nullopt : step.lookups_end);
      }
      EXPECT_EQ(rt::block_on(std::move(asking), 10s),
                std::optional<std::optional<std::string>>(step.handed));
    }
    resolver->end_lookups(std::nullopt);
  }
}

// Runs `ip` with these arguments; whether it succeeded.
bool ip(const std::string& arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// An IPv6-only computer must not be handed an IPv4 server, which it cannot reach.
TEST(StunNamesTest, OnlyTheAddressFamiliesThisComputerHasAreAskedFor) {
  constexpr const char* kHosts =
      "192.0.2.10 stun.vemo-test.invalid\n"
      "2001:db8::10 stun.vemo-test.invalid\n";
  if (!vemo::test::under_silent_resolver()) {
    switch (vemo::test::run_with_silent_resolver(60s, kHosts)) {
      case vemo::test::ChildRun::kPassed:
        return;
      case vemo::test::ChildRun::kFailed:
        FAIL() << "the run with a resolver of the test's own failed (its output is above)";
      case vemo::test::ChildRun::kNoNamespaces:
        GTEST_SKIP() << "no network and mount namespaces here for a resolver of the test's own";
    }
  }
  const vemo::test::SilentResolver resolver;
  struct Case {
    const char* what;
    std::vector<std::string> addresses;  // of this computer, beside loopback's
    std::string found;
  };
  const std::vector<Case> cases = {
      {"IPv6 only", {"2001:db8::2/128"}, "[2001:db8::10]"},
      {"IPv4 only", {"192.0.2.2/32"}, "192.0.2.10"},
      // Behind IPv4's address translation STUN's answer matters most.
      {"both", {"192.0.2.2/32", "2001:db8::2/128"}, "192.0.2.10"},
      // Loopback counts as neither, so both are asked for.
      {"loopback alone", {}, "192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& address : c.addresses)
      ASSERT_TRUE(ip("addr add " + address + " dev lo")) << address;
    EXPECT_EQ(look_up_stun_host("stun.vemo-test.invalid"), std::optional(c.found));
    for (const std::string& address : c.addresses)
      ASSERT_TRUE(ip("addr del " + address + " dev lo")) << address;
  }
}

}  // namespace
}  // namespace vemo::direct::webrtc
