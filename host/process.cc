// Placeholder until the host layer lands.
#include "host/process.h"
namespace host {
uint16_t dos_exec(std::string_view, std::string_view) { return kStartRefused; }
}  // namespace host
