// wipe_tree against rm -rf on the same tree: 10,000 files in 100
// directories, with and without stored DOS attributes. Each iteration builds
// two equal trees, then times both removals in alternating order. The
// reported time is the wipe's; "ratio" is wipe time over rm time, summed over
// the iterations (goals: 1.1 plain, 1.2 with attributes). The whole-run rows
// of the sweep (a chain of directories, a wide tree) are side_by_side.py's
// chain60 and tree10k.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/dos_fs.h"
#include "tester/stages.h"

extern char** environ;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

void build_tree(const std::filesystem::path& top, bool attrs, const std::string& dos_top) {
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = "D" + std::to_string(d);
    std::filesystem::create_directories(top / dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      const std::string name = "F" + std::to_string(f) + ".TXT";
      std::ofstream(top / dir / name) << "some text\r\n";
      if (attrs)
        host::dos_set_attr(dos_top + "\\" + dir + "\\" + name,
                           host::kAttrArchive | host::kAttrHidden);
    }
  }
}

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void rm_rf(const std::filesystem::path& p) {
  const std::string path = p.string();
  char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/rm", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  waitpid(pid, &status, 0);
}

void BM_WipeTree(benchmark::State& state) {
  const bool attrs = state.range(0) != 0;
  char tmpl[] = "/tmp/vokwipe.XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  setenv("VOK_DRIVE_Q", root.c_str(), 1);
  host::dos_init();
  host::dos_chdir("Q:\\");
  double wipe = 0, rm = 0;
  int i = 0;
  for (auto _ : state) {
    build_tree(root / "WS", attrs, "Q:\\WS");
    build_tree(root / "RM", attrs, "Q:\\RM");
    double w = 0, r = 0;
    auto do_wipe = [&] { w = seconds_of([] { vok::wipe_tree("Q:\\WS", false, host::kAttrAll); }); };
    auto do_rm = [&] { r = seconds_of([&] { rm_rf(root / "RM"); }); };
    if (i++ % 2) {
      do_rm();
      do_wipe();
    } else {
      do_wipe();
      do_rm();
    }
    if (std::filesystem::exists(root / "WS")) state.SkipWithError("the wipe left the tree");
    state.SetIterationTime(w);
    wipe += w;
    rm += r;
  }
  state.counters["rm_ms"] = 1000 * rm / i;
  state.counters["ratio"] = rm > 0 ? wipe / rm : 0;
  std::filesystem::remove_all(root);
  unsetenv("VOK_DRIVE_Q");
}
BENCHMARK(BM_WipeTree)
    ->ArgName("attrs")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace
