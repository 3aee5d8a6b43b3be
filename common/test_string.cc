#include "common/test_string.h"

namespace vok {

std::string antivirus_test_string() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  for (const char* piece : {"EICAR", "-STANDARD", "-ANTIVIRUS", "-TEST", "-FILE!"}) s += piece;
  return s + "$H+H*";
}

}  // namespace vok
