#include "host/env_number.h"

#include <cerrno>
#include <cstdlib>

namespace host {

bool env_number(const char* name, int64_t* out) {
  const char* v = std::getenv(name);
  // strtoull takes blanks, a sign and wraps a negative: only digits count.
  if (!v || *v < '0' || *v > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0') return false;
  *out = errno == ERANGE || n > static_cast<unsigned long long>(INT64_MAX)
             ? INT64_MAX
             : static_cast<int64_t>(n);
  return true;
}

}  // namespace host
