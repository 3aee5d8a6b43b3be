#include <string>
#include <vector>

#include "common/host_conf.h"
#include "common/version.h"
#include "tester/check.h"
#include "tester/driver.h"

int main(int argc, char** argv) {
  vok::load_host_conf();
  if (argc > 1 && vok::is_host_option(argv[1]))
    return vok::run_host_option(std::vector<std::string>(argv + 1, argv + argc));
  return vok::run_tester(argc, argv);
}
