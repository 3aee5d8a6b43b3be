// The FOSSIL link: the driver functions the tester uses, served by the host's
// serial port (VOK_COM1 ... VOK_COM8 for ports 0 ... 7).
#pragma once
#include <cstdint>
#include <string_view>

namespace vok {

bool fossil_open(uint8_t port);  // true when "the driver answers 1954h"
void fossil_send_byte(uint8_t byte);
uint16_t fossil_status();
bool output_empty();
bool input_waiting();
void fossil_drop_dtr();
void fossil_purge_output();
void fossil_purge_input();
void fossil_reboot();  // the cold restart is not carried out on this host: returns

// Sends the bytes as they are when remote_state is "active"; otherwise nothing.
void send_remote(std::string_view text);
// Five cursor-position requests, 1000 ms apart; sets ansi_ok.
void probe_ansi();
// At most ten pauses of 1000 ms until the output is empty (remote runs only).
void drain_output();
// Pushes buffered output out before the process ends (bounded by the lost-caller rule).
void fossil_flush_at_exit();

}  // namespace vok
