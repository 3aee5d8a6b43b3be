// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void crc_test(std::string_view) {}

}  // namespace vok
