// The caller's line. On DOS a FOSSIL driver owns the modem port; here one port
// object stands in for it over whatever the board hands the door:
//
//   VOK_COM1 ... VOK_COM8 (ports 0 ... 7) name
//     a device path  a tty or a pty, opened and put in raw mode;
//     fd:N           an inherited descriptor: a socket, a tty or a pipe;
//     stdio          the caller on standard input and output; once the port
//                    holds them, descriptors 0 and 1 become /dev/null and the
//                    console (standard error), so that child programs never
//                    write to the caller;
//     tcp:HOST:PORT  a board's listening port, connected to (doors that
//                    connect back), then served like fd:N.
//
// Suffixes add options to any of them (fd:5+telnet, tcp:127.0.0.1:7000+utf8):
//     +telnet  a raw telnet line: 0xFF goes out doubled; IAC commands and
//              subnegotiations are taken out of the input, and options the
//              caller offers or asks for are refused (libtelnet does the
//              protocol);
//     +utf8    bytes above 7Fh go out as the UTF-8 form of their CP437
//              character;
//     +auto    UTF-8 when the terminal, once it has answered the ANSI probe,
//              shows a two-byte character in one column (learn_charset).
//
// A port without a variable, or one that cannot be opened (a refused
// connection too), has no driver.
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
#include <optional>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace host {

// A VOK_COMn value taken apart: the transport and its options.
struct LinkSpec {
  std::string base;  // path, fd:N, stdio or tcp:HOST:PORT
  bool telnet = false;
  bool utf8 = false;
  bool auto_utf8 = false;
};
// Options come off the end; anything else stays in base ("/dev/x+y" is a path).
LinkSpec parse_link_spec(std::string_view value);
// The one reading of VOK_COM<port + 1> (ports 0 ... 7), for a run, its
// console and the check alike; nothing when unset or empty. *text gets the
// value as written.
std::optional<LinkSpec> port_link(int port, std::string* text = nullptr);

// tcp:HOST:PORT with HOST a name, an IPv4 address or [IPv6]; false when malformed.
bool parse_tcp_target(std::string_view base, std::string* host, std::string* port);

// The next cursor-position report "\e[ROW;COLR" in text from *pos on; *pos
// moves past it. Other bytes (keys, noise) are skipped.
bool next_cursor_report(std::string_view text, size_t* pos, int* row, int* col);

class SerialPort {
 public:
  static constexpr size_t kBufferSize = 1024;
  static constexpr int kLostAfterMs = 30000;
  static constexpr int kConnectMs = 5000;       // a board's port that does not answer
  static constexpr int kCharsetMs = 1000;       // the terminal's answer to learn_charset
  static constexpr size_t kInputKept = 4096;    // decoded input not yet purged
  static constexpr size_t kReadAtOnce = 65536;  // input taken by one status call
  static constexpr int kEndIdleMs = 1000;       // a connection's end waits this long for an ack
  static constexpr int kEndMs = 10000;          // and this long in all
  static constexpr int kPeerFirstMs = 250;      // tcp+telnet: the peer's own negotiation
  // What learn_charset sends: save the cursor, column 1, a request, NBSP in
  // UTF-8 (C2h A0h: one cell on a UTF-8 terminal, two elsewhere, and neither
  // byte a C1 control), a second request.
  static constexpr std::string_view kCharsetCheck = "\x1b[s\r\x1b[6n\xc2\xa0\x1b[6n";
  // And afterwards: blanks over what it drew, the cursor back.
  static constexpr std::string_view kCharsetUndo = "\r  \x1b[u";

  // The port behind VOK_COM<port + 1>; null when it has no driver.
  static std::unique_ptr<SerialPort> open_port(int port);
  // The same for a transport text as those variables hold.
  static std::unique_ptr<SerialPort> open_spec(std::string_view spec);
  static std::unique_ptr<SerialPort> open_link(const LinkSpec& spec);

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

  // With +auto, after the terminal answered the ANSI probe: sends
  // kCharsetCheck, waits up to kCharsetMs for both positions, turns UTF-8
  // on when the character took one column, then sends kCharsetUndo and
  // forgets the input. Does nothing without +auto or with +utf8.
  void learn_charset();

  bool lost() const { return lost_; }
  bool utf8() const { return utf8_; }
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
  static std::unique_ptr<SerialPort> open_base(std::string_view base);
  static void on_telnet(telnet_t*, telnet_event_t* ev, void* self);
  // One byte as it goes on the wire, into the buffer.
  void put_wire(uint8_t byte);
  // Bytes past the translation to UTF-8: through telnet's escaping when on.
  void put_line(const char* bytes, size_t n);
  // Reads what the line holds now into in_data_, through the telnet decoder
  // when on. The end of the line loses the caller (not on stdio).
  void take_input();
  // Writes from the buffer until at most `keep` bytes are left; with wait,
  // waits for the kernel to take them, up to the lost-caller limit.
  void pump(size_t keep, bool wait);
  // One write attempt: bytes taken, 0 when the kernel is full, -1 on hang-up.
  long write_some();
  void lose();
  // Half-closes a connection of our own and waits while the caller still
  // takes what the kernel holds, reading away what the caller sends.
  void end_connection();
  // On a telnet connection we made, speaks first as a telnet server does:
  // WILL ECHO and WILL SGA, unless the peer settled them in its own opening.
  void open_telnet_session();

  End in_, out_;
  bool connected_ = false;  // tcp: a connection we made, closed by us alone
  bool stdio_ = false;
  bool lost_ = false;
  bool utf8_ = false;
  bool auto_utf8_ = false;
  telnet_t* telnet_ = nullptr;
  bool echo_agreed_ = false;  // telnet: we echo, by the peer's DO ECHO
  bool sga_agreed_ = false;   // telnet: go-ahead suppressed, either way
  std::string in_data_;       // input read off the line (decoded), until purged
  int lost_after_ms_ = kLostAfterMs;
  unsigned char buf_[kBufferSize];
  size_t head_ = 0, len_ = 0;  // bytes buf_[head_, head_ + len_) wait to go out
  struct SavedModes;           // ttys whose modes we changed, with their old modes
  std::unique_ptr<SavedModes> saved_;
};

}  // namespace host
