// Numbers a sysop sets in the environment: byte caps, counts, seconds.
#pragma once
#include <cstdint>

namespace host {

// The decimal number in the variable `name`; false when it is unset, empty,
// negative or not wholly a number. One past 64 bits reads as INT64_MAX.
bool env_number(const char* name, int64_t* out);

}  // namespace host
