// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void run_virus_scan(std::string_view) {}
void fail_virus_scan() { end_run(kExitVirus); }
void scan_only() { end_run(0); }

}  // namespace vok
