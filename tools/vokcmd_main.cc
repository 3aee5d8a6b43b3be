// vokcmd: the command interpreter named by COMSPEC ("vokcmd /c COMMAND").
#include "tools/interp.h"

int main(int argc, char** argv) {
  return vokcmd::vokcmd_main(argc, argv);
}
