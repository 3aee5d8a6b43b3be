// Writes an upload's bytes outside its entries as SCAN.EXE cuts them, so a
// benchmark can give a plain script the same raw scan.
#include <cstdio>

#include "kit/outside_bytes.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: vok_outside_cut UPLOAD OUTSIDE SEAMS [KIND]\n");
    return 2;
  }
  bool seams = false;
  if (!kit::write_outside_bytes(argv[1], argv[2], argv[3], &seams, argc == 5 ? argv[4] : "zip")) {
    std::fprintf(stderr, "vok_outside_cut: the kit does not cut %s\n", argv[1]);
    return 1;
  }
  return 0;
}
