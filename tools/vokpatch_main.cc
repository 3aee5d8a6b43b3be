// vokpatch: lists and edits the settings block of VOKQUO.EXE or VOKTERM.EXE.
#include "tools/block_file.h"

int main(int argc, char** argv) {
  return vokpatch::vokpatch_main(argc, argv);
}
