// How long recognition and the host's directory services take on the sizes a
// board sees: a 16 KB head, a directory of thousands of extracted files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/dos_fs.h"
#include "tester/kinds.h"

namespace {

std::string zip_head() {
  std::string head(vok::kHeadBytes, '\0');
  head.replace(0, 4, "PK\x03\x04");
  return head;
}

void BM_RecogniseBytes(benchmark::State& state) {
  std::string head = zip_head();
  for (auto _ : state) {
    auto r = vok::recognise_bytes("D:\\UPLOADS\\SAMPLE.ZIP", 1 << 20, head, "\x60\xea\x00\x00");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecogniseBytes);

// A scratch drive with `n` files, mapped as drive Q.
struct ScratchDrive {
  std::filesystem::path root;
  explicit ScratchDrive(int n) {
    char tmpl[] = "/tmp/vokbench.XXXXXX";
    root = mkdtemp(tmpl);
    for (int i = 0; i < n; ++i) {
      std::ofstream(root / ("FILE" + std::to_string(i) + ".TXT")) << "x";
    }
    setenv("VOK_DRIVE_Q", root.c_str(), 1);
    host::dos_init();
  }
  ~ScratchDrive() { std::filesystem::remove_all(root); }
};

void BM_ListDirectory(benchmark::State& state) {
  ScratchDrive drive(static_cast<int>(state.range(0)));
  std::vector<host::DirEntry> entries;
  for (auto _ : state) {
    entries.clear();
    host::dos_list("Q:\\*.*", host::kAttrAll, &entries);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListDirectory)->Arg(100)->Arg(5000);

void BM_ResolveCaseInsensitive(benchmark::State& state) {
  ScratchDrive drive(static_cast<int>(state.range(0)));
  std::string host_path;
  for (auto _ : state) {
    host::dos_resolve("q:\\file42.txt", &host_path);
    benchmark::DoNotOptimize(host_path.data());
  }
}
BENCHMARK(BM_ResolveCaseInsensitive)->Arg(100)->Arg(5000);

}  // namespace
