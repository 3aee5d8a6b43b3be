// The caller's line. On DOS a FOSSIL driver owns the modem port; here one port
// object stands in for it over whatever the board hands the door:
//
//   VOK_COM1 ... VOK_COM8 (ports 0 ... 7) name
//     a device path  a tty or a pty, opened and put in raw mode;
//     fd:N           an inherited descriptor: a socket, a tty or a pipe;
//     stdio          the caller on standard input and output; once the port
//                    holds them, descriptors 0 and 1 become /dev/null and the
//                    console (standard error), so that child programs never
//                    write to the caller.
//
// A port without a variable, or one that cannot be opened, has no driver.
//
// Output goes through a small buffer of our own, as a FOSSIL's output buffer:
// a byte waits only when that buffer is full. "Output empty" holds only when
// neither the buffer nor the kernel's queue (TIOCOUTQ / SIOCOUTQ, or what is
// left in a pipe) has anything left for the caller.
//
// A caller that takes no byte for a while (30 seconds unless changed) counts
// as lost, and so does a hang-up (EOF, EPIPE, EIO): later bytes are dropped
// and the output counts as empty, so a frozen connection cannot hang a run.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

namespace host {

class SerialPort {
 public:
  static constexpr size_t kBufferSize = 1024;
  static constexpr int kLostAfterMs = 30000;

  // The port behind VOK_COM<port + 1>; null when it has no driver.
  static std::unique_ptr<SerialPort> open_port(int port);
  // The same for a transport text as those variables hold.
  static std::unique_ptr<SerialPort> open_spec(std::string_view spec);

  // Hands back what we changed: tty modes, descriptors of our own.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Into the buffer; waits for room only when it is full.
  void send_byte(uint8_t byte);
  // Gives the kernel what it takes now, without waiting (what a FOSSIL does
  // in the background between calls).
  void push();
  // Waits until the buffer is with the kernel, or the caller is lost.
  void flush();

  bool input_waiting();
  bool output_empty();
  void purge_input();
  void purge_output();
  // Lowers DTR on a tty (the modem hangs up); shuts a socket down.
  void drop_dtr();

  bool lost() const { return lost_; }
  void set_lost_after_ms(int ms) { lost_after_ms_ = ms; }

 private:
  enum class Kind { kTty, kSocket, kPipe, kOther };
  struct End {
    int fd = -1;
    bool owned = false;  // we opened it and close it
    Kind kind = Kind::kOther;
    bool pty = false;  // a pty's kernel queue counts as sent
  };

  SerialPort() = default;
  // Writes from the buffer until at most `keep` bytes are left; with wait,
  // waits for the kernel to take them, up to the lost-caller limit.
  void pump(size_t keep, bool wait);
  // One write attempt: bytes taken, 0 when the kernel is full, -1 on hang-up.
  long write_some();
  void lose();

  End in_, out_;
  bool stdio_ = false;
  bool lost_ = false;
  int lost_after_ms_ = kLostAfterMs;
  unsigned char buf_[kBufferSize];
  size_t head_ = 0, len_ = 0;  // bytes buf_[head_, head_ + len_) wait to go out
  struct SavedModes;           // ttys whose modes we changed, with their old modes
  std::unique_ptr<SavedModes> saved_;
};

}  // namespace host
