// Placeholder until the host layer lands.
#include "host/dos_error.h"
namespace host {
uint16_t dos_error_from_errno(int) { return kDosAccessDenied; }
}  // namespace host
