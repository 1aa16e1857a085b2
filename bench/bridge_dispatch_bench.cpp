// The main thread's share of one page-bridge call, without a display: the module's message read,
// the call parsed, admitted and routed to plugin:app|version, and its answer written out. Run it
// under callgrind for counts that do not depend on the machine's load.

#include <benchmark/benchmark.h>

#include "framework/fake_backend.hpp"

namespace {

using namespace vemo::fw;

void BM_RelayedVersionCall(benchmark::State& state) {
  test::FakeApp app;
  auto window = app.open("reader", "http://127.0.0.1:8765/?t=0123");
  const std::string posted =
      "the-key\nhttp://127.0.0.1:8765\n"
      R"({"cmd":"plugin:app|version","args":"{}","id":123456789})";
  std::size_t answered = 0;
  for (auto _ : state) {
    detail::dispatch_relayed(*app.core, window, detail::read_relayed(posted),
                             [&answered](bool ok, std::string text) {
                               answered += ok;
                               benchmark::DoNotOptimize(text);
                             });
  }
  if (answered != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("a call was not answered");
}
BENCHMARK(BM_RelayedVersionCall);

}  // namespace
