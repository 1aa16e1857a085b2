// The scrubber's time against the length of a message, for the shapes that make it work
// hardest: one long token read again after each round of decoding, long chains of groups, many
// keys and JWT starts, a name that almost matches this computer's, and a path whose skipped rest
// runs to the end (so that the stop at 200 kept characters never comes). Each should grow in
// proportion to the length (the fitted complexity printed is O(N)).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "report/scrub_message.hpp"

namespace {

constexpr std::string_view kThisComputer = "Bobs-MacBook-Pro.local";

std::string repeated(std::string_view unit, std::size_t length) {
  std::string out;
  while (out.size() < length)
    out += unit;
  return out;
}

void Scrub(benchmark::State& state, std::string_view prefix, std::string_view unit) {
  const std::string message =
      std::string(prefix) + repeated(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(vemo::report::scrub_message(message, kThisComputer));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}

#define SCRUB_SHAPE(name, prefix, unit)        \
  BENCHMARK_CAPTURE(Scrub, name, prefix, unit) \
      ->RangeMultiplier(4)                     \
      ->Range(1 << 14, 1 << 20)                \
      ->Complexity(benchmark::oN)

SCRUB_SHAPE(encoded_three_times, "x", "%252525");
SCRUB_SHAPE(colon_groups, "at", "0:1b:");
SCRUB_SHAPE(dash_groups, "mac", "-0");
SCRUB_SHAPE(keys, "", "token:password=");
SCRUB_SHAPE(jwt_starts, "", "eyJa.eyJb.");
SCRUB_SHAPE(own_name_glued, "", "Bobs-MacBook-Pro-");
SCRUB_SHAPE(quote_openings, "", "=\xE2\x80\x9C");
SCRUB_SHAPE(skipped_path_rest, "/Users/bob/My ", "word ");

}  // namespace
