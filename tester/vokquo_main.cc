#include <string>
#include <vector>

#include "common/host_conf.h"
#include "common/runner.h"
#include "common/version.h"
#include "tester/activity_log.h"
#include "tester/check.h"
#include "tester/driver.h"

int main(int argc, char** argv) {
  vok::load_host_conf();
  vok::on_child_ended([](std::string_view program, int seconds) {
    vok::log_line("      " + std::string(program) + " ran past its time limit (" +
                  std::to_string(seconds) + " seconds) and was ended");
  });
  if (argc > 1 && vok::is_host_option(argv[1]))
    return vok::run_host_option(std::vector<std::string>(argv + 1, argv + argc));
  return vok::run_tester(argc, argv);
}
