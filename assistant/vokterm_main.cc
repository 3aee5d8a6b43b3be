#include <string>
#include <vector>

#include "assistant/start.h"
#include "common/host_conf.h"

int main(int argc, char** argv) {
  vok::load_host_conf();
  std::vector<std::string> params(argv + 1, argv + argc);
  vok::term::vokterm_start(params);
}
