#include "host/serial_port.h"

#include <fcntl.h>
#include <libtelnet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/clock.h"
#include "host/cp437.h"
#include "host/signal_guard.h"

namespace host {

struct SerialPort::SavedModes {
  int count = 0;
  int fd[2] = {-1, -1};
  termios modes[2];
};

namespace {

// A hang-up must not kill the tester. A handler that does nothing, unlike
// SIG_IGN, is not handed on to the archivers we start: exec resets it.
void on_sigpipe(int) {}

void quiet_sigpipe() {
  static SignalGuard guard({SIGPIPE}, on_sigpipe, SignalGuard::Over::kAll, true);
}

enum class Role { kIn, kOut, kBoth };

// Unix98 pty slaves have majors 136-143.
bool is_pty(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// A descriptor of our own for fd, non-blocking, without changing the flags of
// the board's open file: a tty or a pipe is opened afresh through /proc, a
// socket is shared (its calls say MSG_DONTWAIT). -1 when that fails.
int own_descriptor(int fd, const struct stat& st, Role role) {
  if (S_ISSOCK(st.st_mode)) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (isatty(fd) || S_ISFIFO(st.st_mode)) {
    int mode = role == Role::kIn ? O_RDONLY : role == Role::kOut ? O_WRONLY : O_RDWR;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return open(proc.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);  // a file or a device: writes do not block
}

// A connection to a board's listening port; -1 when it refuses or does not
// answer in time.
int connect_tcp(const std::string& host_name, const std::string& port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_name.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&pfd, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0)
        r = 0;
    }
    if (r != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    // Each mark goes out when sent, as on a serial line.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// A door refuses every option, except that it keeps the modes a BBS telnet
// session runs in (binary both ways, no go-ahead, the board echoing): a late
// DO ECHO answered with WONT would put the caller back into line mode for the
// rest of the board's session.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

LinkSpec parse_link_spec(std::string_view value) {
  LinkSpec spec;
  for (;;) {
    size_t plus = value.rfind('+');
    if (plus == std::string_view::npos) break;
    std::string_view opt = value.substr(plus + 1);
    if (opt == "telnet")
      spec.telnet = true;
    else if (opt == "utf8")
      spec.utf8 = true;
    else if (opt == "auto")
      spec.auto_utf8 = true;
    else
      break;
    value = value.substr(0, plus);
  }
  spec.base = std::string(value);
  return spec;
}

bool parse_tcp_target(std::string_view base, std::string* host_name, std::string* port) {
  if (base.substr(0, 4) != "tcp:") return false;
  std::string_view rest = base.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = rest.substr(0, colon), p = rest.substr(colon + 1);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535)
    return false;
  *host_name = std::string(h);
  *port = std::string(p);
  return true;
}

bool next_cursor_report(std::string_view text, size_t* pos, int* row, int* col) {
  for (size_t i = text.find("\x1b[", *pos); i != std::string_view::npos;
       i = text.find("\x1b[", i + 1)) {
    size_t j = i + 2;
    int v[2] = {0, 0};
    int k = 0;
    bool digits = false;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (c >= '0' && c <= '9' && v[k] < 10000) {
        v[k] = v[k] * 10 + (c - '0');
        digits = true;
      } else if (c == ';' && k == 0 && digits) {
        k = 1;
        digits = false;
      } else {
        break;
      }
    }
    if (j < text.size() && text[j] == 'R' && k == 1 && digits) {
      *row = v[0];
      *col = v[1];
      *pos = j + 1;
      return true;
    }
  }
  return false;
}

std::optional<LinkSpec> port_link(int port, std::string* text) {
  if (port < 0 || port > 7) return std::nullopt;
  const std::string name = "VOK_COM" + std::to_string(port + 1);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (text) *text = value;
  return parse_link_spec(value);
}

std::unique_ptr<SerialPort> SerialPort::open_port(int port) {
  std::optional<LinkSpec> spec = port_link(port);
  return spec ? open_link(*spec) : nullptr;
}

std::unique_ptr<SerialPort> SerialPort::open_spec(std::string_view value) {
  return open_link(parse_link_spec(value));
}

std::unique_ptr<SerialPort> SerialPort::open_link(const LinkSpec& spec) {
  std::unique_ptr<SerialPort> p = open_base(spec.base);
  if (!p) return nullptr;
  p->utf8_ = spec.utf8;
  p->auto_utf8_ = spec.auto_utf8 && !spec.utf8;
  if (spec.telnet) p->telnet_ = telnet_init(kTelnetOptions, on_telnet, 0, p.get());
  // A socket handed over by a board has been negotiated by the board; one we
  // connected has heard nobody yet.
  if (p->telnet_ && p->connected_) p->open_telnet_session();
  return p;
}

void SerialPort::open_telnet_session() {
  // A peer that opens with its own options does so at once; a plain client
  // waits for the server, and without WILL ECHO it would echo the probe's
  // answer and stay in line mode.
  const int64_t deadline = monotonic_ms() + kPeerFirstMs;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) break;
    pollfd pfd{in_.fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    take_input();
    if (lost_) return;
    if (echo_agreed_ && sga_agreed_) break;
    if (!(pfd.revents & POLLIN)) break;
  }
  if (!echo_agreed_) telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  if (!sga_agreed_) telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  push();
}

std::unique_ptr<SerialPort> SerialPort::open_base(std::string_view spec) {
  std::unique_ptr<SerialPort> p(new SerialPort());
  p->saved_ = std::make_unique<SavedModes>();

  auto kind_of = [](int fd, const struct stat& st) {
    if (isatty(fd)) return Kind::kTty;
    if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
    if (S_ISFIFO(st.st_mode)) return Kind::kPipe;
    return Kind::kOther;
  };
  // Sets up one end from a descriptor we were given (not ours to close).
  auto adopt = [&](int fd, Role role, End* end) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    Kind k = kind_of(fd, st);
    int own = own_descriptor(fd, st, role);
    if (own < 0) return false;
    *end = End{own, true, k, is_pty(st)};
    return true;
  };

  if (spec == "stdio") {
    p->stdio_ = true;
    if (!adopt(0, Role::kIn, &p->in_) || !adopt(1, Role::kOut, &p->out_)) return nullptr;
    // The port has the caller now. A DOS child writes to the screen, not to
    // the modem: the programs we start, and any stray output, get the console
    // (standard error) and no input, never the caller's line.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      close(null);
    }
    dup2(2, 1);
  } else if (spec.substr(0, 3) == "fd:") {
    std::string_view digits = spec.substr(3);
    int fd = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec != std::errc() || end != digits.data() + digits.size() || fd < 0) return nullptr;
    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    Kind k = kind_of(fd, st);
    // A pipe carries bytes one way only: to the caller.
    if (!adopt(fd, k == Kind::kPipe ? Role::kOut : Role::kBoth, &p->out_)) return nullptr;
    if (k == Kind::kTty || k == Kind::kSocket) {
      p->in_ = p->out_;
      p->in_.owned = false;  // closed once, through out_
    }
    // The archivers we start have no business with the caller's line (but
    // they keep their standard descriptors).
    if (fd > 2) fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
  } else if (spec.substr(0, 4) == "tcp:") {
    std::string host_name, port;
    if (!parse_tcp_target(spec, &host_name, &port)) return nullptr;
    int fd = connect_tcp(host_name, port, kConnectMs);
    if (fd < 0) return nullptr;
    p->out_ = End{fd, true, Kind::kSocket, false};
    p->in_ = End{fd, false, Kind::kSocket, false};
    p->connected_ = true;
  } else {
    std::string path(spec);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
      close(fd);
      return nullptr;
    }
    Kind k = kind_of(fd, st);
    p->out_ = End{fd, true, k, is_pty(st)};
    // A FIFO opened for both ways would hand us our own bytes as input.
    if (k == Kind::kTty) p->in_ = End{fd, false, k, p->out_.pty};
  }

  // Raw mode, so bytes go out exactly as sent ("\n\r" stays "\n\r") and the
  // caller's keys reach nobody's line editor.
  for (const End* e : {&p->in_, &p->out_}) {
    if (e->fd < 0 || e->kind != Kind::kTty) continue;
    SavedModes& s = *p->saved_;
    bool again = false;
    struct stat a, b;
    for (int i = 0; i < s.count; ++i) {
      if (fstat(s.fd[i], &a) == 0 && fstat(e->fd, &b) == 0 && a.st_rdev == b.st_rdev) again = true;
    }
    termios t;
    if (again || tcgetattr(e->fd, &t) != 0) continue;
    s.fd[s.count] = e->fd;
    s.modes[s.count] = t;
    ++s.count;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(e->fd, TCSANOW, &t);
  }
  quiet_sigpipe();
  return p;
}

SerialPort::~SerialPort() {
  if (connected_ && !lost_) end_connection();
  if (telnet_) telnet_free(telnet_);
  if (saved_) {
    for (int i = saved_->count - 1; i >= 0; --i) {
      // Unread input goes first: an answer to a later probe request would
      // otherwise be echoed back to the caller by the restored line modes.
      tcflush(saved_->fd[i], TCIFLUSH);
      tcsetattr(saved_->fd[i], TCSANOW, &saved_->modes[i]);
    }
  }
  if (in_.owned && in_.fd >= 0 && in_.fd != out_.fd) close(in_.fd);
  if (out_.owned && out_.fd >= 0) close(out_.fd);
}

// TCP resets a connection closed with unread input (a late answer to the
// probe, a key) and drops what the caller has not yet taken: the end of the
// screen would be lost. So the input is read away until the caller has
// acknowledged everything, or has taken nothing for kEndIdleMs; a caller who
// floods us or takes a byte at a time is left after kEndMs.
void SerialPort::end_connection() {
  int fd = out_.fd;
  shutdown(fd, SHUT_WR);
  int last = -1;
  const int64_t give_up = monotonic_ms() + kEndMs;
  int64_t idle_until = 0;
  for (;;) {
    char scratch[512];
    ssize_t n = 0;
    for (size_t total = 0; total < kReadAtOnce; total += static_cast<size_t>(n)) {
      n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    int64_t now = monotonic_ms();
    if (now >= give_up) return;
    if (queued != last) {
      last = queued;
      idle_until = now + kEndIdleMs;
    } else if (now >= idle_until) {
      return;
    }
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, 50);
  }
}

void SerialPort::lose() {
  lost_ = true;
  head_ = 0;
  len_ = 0;
}

long SerialPort::write_some() {
  if (out_.fd < 0) {  // nowhere to go: a port without an output side
    long n = static_cast<long>(len_);
    head_ = 0;
    len_ = 0;
    return n;
  }
  ssize_t n;
  if (out_.kind == Kind::kSocket)
    n = send(out_.fd, buf_ + head_, len_, MSG_DONTWAIT | MSG_NOSIGNAL);
  else
    n = write(out_.fd, buf_ + head_, len_);
  if (n > 0) {
    head_ += static_cast<size_t>(n);
    len_ -= static_cast<size_t>(n);
    if (len_ == 0) head_ = 0;
    return n;
  }
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;  // EPIPE, EIO, ECONNRESET ...: the caller hung up
}

void SerialPort::pump(size_t keep, bool wait) {
  if (lost_) return;
  int64_t deadline = monotonic_ms() + lost_after_ms_;
  while (len_ > keep) {
    long n = write_some();
    if (n < 0) return lose();
    if (n > 0) {
      deadline = monotonic_ms() + lost_after_ms_;
      continue;
    }
    if (!wait) return;
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return lose();
    pollfd pfd{out_.fd, POLLOUT, 0};
    int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    // Writable by poll yet nothing taken: do not spin.
    if (r > 0 && (pfd.revents & POLLOUT)) delay_ms(5);
  }
}

void SerialPort::on_telnet(telnet_t*, telnet_event_t* ev, void* self) {
  auto* port = static_cast<SerialPort*>(self);
  if (ev->type == TELNET_EV_SEND) {
    for (size_t i = 0; i < ev->data.size; ++i)
      port->put_wire(static_cast<uint8_t>(ev->data.buffer[i]));
  } else if (ev->type == TELNET_EV_DO || ev->type == TELNET_EV_WILL) {
    if (ev->neg.telopt == TELNET_TELOPT_ECHO && ev->type == TELNET_EV_DO) port->echo_agreed_ = true;
    if (ev->neg.telopt == TELNET_TELOPT_SGA) port->sga_agreed_ = true;
  } else if (ev->type == TELNET_EV_DATA) {
    port->in_data_.append(ev->data.buffer, ev->data.size);
    if (port->in_data_.size() > kInputKept)
      port->in_data_.erase(0, port->in_data_.size() - kInputKept);
  }
  // Commands, negotiation and subnegotiations end here: they are not keys.
}

void SerialPort::put_line(const char* bytes, size_t n) {
  if (telnet_) {
    telnet_send(telnet_, bytes, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) put_wire(static_cast<uint8_t>(bytes[i]));
}

void SerialPort::send_byte(uint8_t byte) {
  if (lost_) return;
  char c = static_cast<char>(byte);
  if (utf8_ && byte >= 0x80) {
    std::string u = cp437_to_utf8(std::string_view(&c, 1));
    put_line(u.data(), u.size());
  } else {
    put_line(&c, 1);
  }
}

void SerialPort::put_wire(uint8_t byte) {
  if (lost_) return;
  if (head_ + len_ == kBufferSize) {
    pump(kBufferSize - 1, true);
    if (lost_) return;
    if (head_ > 0) {
      std::memmove(buf_, buf_ + head_, len_);
      head_ = 0;
    }
  }
  buf_[head_ + len_++] = byte;
}

void SerialPort::push() {
  pump(0, false);
}

void SerialPort::flush() {
  pump(0, true);
}

void SerialPort::take_input() {
  if (in_.fd < 0 || in_.kind == Kind::kOther) return;
  char scratch[512];
  // A caller who keeps typing (or streams compressed telnet data at us)
  // cannot hold the run here: one call takes a bounded amount.
  for (size_t total = 0; total < kReadAtOnce;) {
    ssize_t n = in_.kind == Kind::kSocket ? recv(in_.fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                          : read(in_.fd, scratch, sizeof scratch);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (telnet_) {
        telnet_recv(telnet_, scratch, static_cast<size_t>(n));
      } else {
        in_data_.append(scratch, static_cast<size_t>(n));
        if (in_data_.size() > kInputKept) in_data_.erase(0, in_data_.size() - kInputKept);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EOF, or EIO on a pty whose far end is gone: the line is down.
    if ((n == 0 || errno == EIO) && !stdio_ && !lost_) lose();
    return;
  }
}

bool SerialPort::input_waiting() {
  push();
  if (in_.fd < 0 || in_.kind == Kind::kOther) return false;
  if (telnet_) {
    // Only what is left once the protocol is taken out counts; the answers
    // to the caller's negotiation go out now.
    take_input();
    push();
    return !in_data_.empty();
  }
  if (!in_data_.empty()) return true;
  // What arrived before a hang-up is still there to be seen.
  int n = 0;
  if (ioctl(in_.fd, FIONREAD, &n) == 0 && n > 0) return true;
  // Nothing to read: see whether the line is still there. On stdio the input
  // may end while the output still reaches the caller.
  if (!lost_ && !stdio_) {
    pollfd pfd{in_.fd, POLLIN | POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLRDHUP | POLLERR))) lose();
  }
  return false;
}

bool SerialPort::output_empty() {
  push();
  if (lost_ || out_.fd < 0) return true;
  if (len_ > 0) return false;
  int queued = 0;
  switch (out_.kind) {
    case Kind::kTty:  // what the UART has not sent; a pty counts nothing
      if (ioctl(out_.fd, TIOCOUTQ, &queued) != 0) queued = 0;
      break;
    case Kind::kSocket:  // what the peer has not read (TCP: not acknowledged)
      if (ioctl(out_.fd, SIOCOUTQ, &queued) != 0) queued = 0;
      break;
    case Kind::kPipe:  // what the reader has not taken
      if (ioctl(out_.fd, FIONREAD, &queued) != 0) queued = 0;
      break;
    case Kind::kOther:
      break;
  }
  return queued == 0;
}

void SerialPort::purge_input() {
  in_data_.clear();
  if (in_.fd < 0) return;
  if (telnet_) {  // negotiation still wants its answers
    take_input();
    in_data_.clear();
    push();
    return;
  }
  if (in_.kind == Kind::kTty) {
    tcflush(in_.fd, TCIFLUSH);
    return;
  }
  if (in_.kind != Kind::kSocket && in_.kind != Kind::kPipe) return;
  char scratch[512];
  for (;;) {
    ssize_t n = in_.kind == Kind::kSocket ? recv(in_.fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                          : read(in_.fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n == 0 && !stdio_ && !lost_) lose();  // the caller closed the line
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void SerialPort::purge_output() {
  head_ = 0;
  len_ = 0;
  // A serial line's queue is what the UART has not sent yet. What a pty or a
  // socket took has reached the far end's side, as "output empty" counts it.
  if (out_.fd >= 0 && out_.kind == Kind::kTty && !out_.pty) tcflush(out_.fd, TCOFLUSH);
}

void SerialPort::drop_dtr() {
  if (out_.fd < 0) return;
  if (out_.kind == Kind::kTty) {
    int bits = TIOCM_DTR;
    ioctl(out_.fd, TIOCMBIC, &bits);  // a pty has no modem lines: nothing happens
  } else if (out_.kind == Kind::kSocket) {
    shutdown(out_.fd, SHUT_RDWR);
  }
}

void SerialPort::learn_charset() {
  if (!auto_utf8_ || utf8_ || lost_ || in_.fd < 0) return;
  put_line(kCharsetCheck.data(), kCharsetCheck.size());
  flush();
  // Answers to earlier requests may still come; the two of ours are the
  // first pair in which column 1 is followed by a later column on the same
  // row (the probe's backspaces only ever move its answers left).
  int64_t deadline = monotonic_ms() + kCharsetMs;
  size_t pos = 0;
  int last_row = -1, last_col = -1, moved = 0;
  while (moved == 0 && !lost_) {
    take_input();
    int row, col;
    while (moved == 0 && next_cursor_report(in_data_, &pos, &row, &col)) {
      if (last_col == 1 && row == last_row && col > 1) moved = col - 1;
      last_row = row;
      last_col = col;
    }
    int64_t left = deadline - monotonic_ms();
    if (moved != 0 || left <= 0) break;
    pollfd pfd{in_.fd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  utf8_ = moved == 1;
  put_line(kCharsetUndo.data(), kCharsetUndo.size());
  push();
  in_data_.clear();
}

}  // namespace host
