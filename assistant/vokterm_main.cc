#include <string>
#include <vector>

#include "assistant/start.h"

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  vok::term::vokterm_start(params);
}
