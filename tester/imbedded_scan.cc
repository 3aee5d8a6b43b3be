// Placeholder until the stage lands.
#include "tester/exit_codes.h"
#include "tester/stages.h"

namespace vok {

void scan_imbedded() {}
void find_last_leaf(std::string_view) {}
void delete_unrecognised() {}
void test_found_archives() {}

}  // namespace vok
