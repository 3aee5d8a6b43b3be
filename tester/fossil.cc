// Placeholder until the caller link lands: no driver.
#include "tester/fossil.h"

namespace vok {

bool fossil_open(uint8_t) { return false; }
void fossil_send_byte(uint8_t) {}
uint16_t fossil_status() { return 0; }
bool output_empty() { return true; }
bool input_waiting() { return false; }
void fossil_drop_dtr() {}
void fossil_purge_output() {}
void fossil_purge_input() {}
void fossil_reboot() {}
void send_remote(std::string_view) {}
void probe_ansi() {}
void drain_output() {}
void fossil_flush_at_exit() {}

}  // namespace vok
