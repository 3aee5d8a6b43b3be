// Runs wipe_tree over one DOS path, as the clearing stage does, so a benchmark
// can time it as a whole process beside `rm -rf`.
#include <cstdio>

#include "host/dos_fs.h"
#include "tester/stages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vok_wipe_run DOS-PATH\n");
    return 2;
  }
  host::dos_init();
  vok::wipe_tree(argv[1], false, host::kAttrAll);
  return 0;
}
