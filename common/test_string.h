#pragma once
#include <string>

namespace vok {

// The standard antivirus test string, put together at run time so that no
// file of ours, the programs included, carries it whole. The check commands
// feed it to the scanner to see that the scanner sees.
std::string antivirus_test_string();

}  // namespace vok
