// The scanner's proof: the --check commands hand the scanner a file holding
// the standard test string, and a scanner that does not report it is not
// trusted.
#pragma once
#include <string>

namespace vok {

// The standard antivirus test string, put together at run time so that no
// file of ours, the programs included, carries it whole. The check commands
// feed it to the scanner to see that the scanner sees.
std::string antivirus_test_string();

}  // namespace vok
