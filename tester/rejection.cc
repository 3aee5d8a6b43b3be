// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void reject_upload(std::string_view) {}

}  // namespace vok
