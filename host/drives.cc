// Placeholder until the host layer lands.
#include "host/drives.h"
namespace host {
std::optional<std::string> drive_root(char) { return std::nullopt; }
int64_t disk_free(int) { return -1; }
}  // namespace host
