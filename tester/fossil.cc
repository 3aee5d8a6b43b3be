// The FOSSIL link. On DOS each operation is one INT 14h call; here the host's
// serial port plays the driver, and fossil_open's "1954h" is simply whether
// the port has a transport.
#include "tester/fossil.h"

#include <memory>

#include "host/clock.h"
#include "host/serial_port.h"

namespace vok {

namespace {

std::unique_ptr<host::SerialPort> port;
bool link_active = false;  // remote_state "active"
bool ansi_ok = false;      // the terminal answered

// Status word bits (high byte: line status).
constexpr uint16_t kInputWaiting = 0x0100;
constexpr uint16_t kOutputEmpty = 0x4000;
constexpr uint16_t kAlwaysSet = 0x0008;  // FOSSIL sets bit 3 of the low byte

constexpr size_t kTextMax = 255;  // a DOS string

}  // namespace

bool fossil_open(uint8_t p) {
  port = host::SerialPort::open_port(p);
  return port != nullptr;
}

void set_remote_active(bool active) {
  link_active = active;
}
bool remote_active() {
  return link_active;
}
bool ansi_caller() {
  return ansi_ok;
}

void fossil_send_byte(uint8_t byte) {
  if (port) port->send_byte(byte);
}

uint16_t fossil_status() {
  uint16_t s = kAlwaysSet;
  if (!port) return s;
  if (port->input_waiting()) s |= kInputWaiting;
  if (port->output_empty()) s |= kOutputEmpty;
  return s;
}

bool output_empty() {
  return (fossil_status() & kOutputEmpty) != 0;
}
bool input_waiting() {
  return (fossil_status() & kInputWaiting) != 0;
}

void fossil_drop_dtr() {
  if (port) port->drop_dtr();
}
void fossil_purge_output() {
  if (port) port->purge_output();
}
void fossil_purge_input() {
  if (port) port->purge_input();
}
// The cold restart is not carried out on this host: the request returns.
void fossil_reboot() {}

void send_remote(std::string_view text) {
  if (!remote_active()) return;
  if (text.size() > kTextMax) text = text.substr(0, kTextMax);
  for (char c : text) fossil_send_byte(static_cast<uint8_t>(c));
  // The driver sends in the background; the kernel is our background.
  if (port) port->push();
}

void probe_ansi() {
  fossil_purge_input();
  fossil_purge_output();
  for (int tries = 1;; ++tries) {
    send_remote("\x1b[6n\b\b\b\b");
    // Whatever arrived counts; the bytes themselves are never read.
    if (input_waiting()) ansi_ok = true;
    if (ansi_caller()) {
      fossil_purge_input();
      fossil_purge_output();
      // A port with +auto now asks whether the terminal is UTF-8; one that
      // never answered is left alone, so it sees the probe unchanged.
      if (port) port->learn_charset();
      return;
    }
    host::delay_ms(1000);
    if (tries == 5) return;
  }
}

void drain_output() {
  if (!remote_active()) return;
  for (int i = 0; i < 10; ++i) {
    if (output_empty()) return;
    host::delay_ms(1000);
  }
}

void fossil_flush_at_exit() {
  if (!port) return;
  port->flush();
  port.reset();  // tty modes back as the board left them
}

}  // namespace vok
