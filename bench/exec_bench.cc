// What bounding a child costs: EXEC of a program that ends at once, with its
// own process group, the time limit and the sweep of what it left behind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "host/dos_fs.h"
#include "host/process.h"

namespace {

void BM_DosExecTrue(benchmark::State& state) {
  setenv("VOK_DRIVE_C", "/", 1);
  host::dos_init();
  for (auto _ : state) {
    uint16_t code = host::dos_exec("/bin/true", "", static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(code);
  }
}
// With the default limit, and without one.
BENCHMARK(BM_DosExecTrue)->Arg(host::kDefaultExecTimeout)->Arg(host::kNoTimeLimit);

}  // namespace
