#include <string>
#include <vector>

#include "assistant/host_options.h"
#include "assistant/start.h"
#include "common/host_conf.h"
#include "common/version.h"

int main(int argc, char** argv) {
  vok::load_host_conf();
  std::vector<std::string> params(argv + 1, argv + argc);
  if (!params.empty() && vok::is_host_option(params[0])) return vok::term::run_term_option(params);
  vok::term::vokterm_start(params);
}
