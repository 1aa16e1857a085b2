// Task throughput of the run time: spawning tasks and seeing them finish.

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "runtime/runtime.hpp"

using vemo::rt::Task;

namespace {

// Spawns a batch of tasks that each finish at once, then waits for all of them.
void SpawnAndJoin(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto done = vemo::rt::block_on([](int batch) -> Task<int> {
      std::vector<vemo::rt::JoinHandle<int>> tasks;
      tasks.reserve(batch);
      for (int i = 0; i < batch; ++i) {
        tasks.push_back(vemo::rt::spawn([](int i) -> Task<int> { co_return i; }(i)));
      }
      int sum = 0;
      for (auto& t : tasks)
        sum += (co_await t.join()).value_or(0);
      co_return sum;
    }(batch));
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(SpawnAndJoin)->Arg(100)->Arg(10000)->UseRealTime();

// Hands the async mutex around between tasks that all want it.
void ContendedAsyncMutex(benchmark::State& state) {
  const int tasks = 8;
  const int rounds = 1000;
  for (auto _ : state) {
    vemo::rt::block_on([]() -> Task<void> {
      vemo::rt::AsyncMutex mutex;
      long counter = 0;
      std::vector<vemo::rt::JoinHandle<void>> handles;
      for (int t = 0; t < tasks; ++t) {
        handles.push_back(vemo::rt::spawn([&]() -> Task<void> {
          for (int r = 0; r < rounds; ++r) {
            auto guard = co_await mutex.lock();
            ++counter;
          }
        }));
      }
      for (auto& h : handles)
        co_await h.join();
    }());
  }
  state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(ContendedAsyncMutex)->UseRealTime();

}  // namespace
