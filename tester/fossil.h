// The FOSSIL link: the driver functions the tester uses, served by the host's
// serial port (VOK_COM1 ... VOK_COM8 for ports 0 ... 7).
#pragma once
#include <cstdint>
#include <string_view>

namespace vok {

bool fossil_open(uint8_t port);  // true when "the driver answers 1954h"
// Whether the caller's link is in use ("active"): set by the driver once the
// port answered, cleared when COMPORT is "0".
void set_remote_active(bool active);
bool remote_active();
// Whether the caller's terminal answered the ANSI probe.
bool ansi_caller();
void fossil_send_byte(uint8_t byte);
uint16_t fossil_status();
bool output_empty();
bool input_waiting();
void fossil_drop_dtr();
void fossil_purge_output();
void fossil_purge_input();
void fossil_reboot();  // the cold restart is not carried out on this host: returns

// Sends the bytes as they are while the link is active; otherwise nothing.
void send_remote(std::string_view text);
// Five cursor-position requests, 1000 ms apart; any answer makes ansi_caller() true.
void probe_ansi();
// At most ten pauses of 1000 ms until the output is empty (remote runs only).
void drain_output();
// Pushes buffered output out before the process ends (bounded by the lost-caller rule).
void fossil_flush_at_exit();

}  // namespace vok
