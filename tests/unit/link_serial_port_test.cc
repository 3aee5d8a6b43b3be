// The host's serial port over ptys, sockets and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/clock.h"
#include "host/serial_port.h"

namespace {

using host::SerialPort;

std::string fd_spec(int fd) {
  return "fd:" + std::to_string(fd);
}

// Everything the far end can read within a short while.
std::string read_all(int fd, int quiet_ms = 100) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) return got;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void send(SerialPort& port, std::string_view text) {
  for (char c : text) port.send_byte(static_cast<uint8_t>(c));
  port.push();
}

struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY);  // keeps the pty alive
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ours = sv[0];
    theirs = sv[1];
  }
  ~SocketPair() {
    if (ours >= 0) close(ours);
    if (theirs >= 0) close(theirs);
  }
};

TEST(LinkSerialPort, TransportsWithoutADriver) {
  unsetenv("VOK_COM3");
  EXPECT_EQ(SerialPort::open_port(2), nullptr);  // no variable
  EXPECT_EQ(SerialPort::open_port(255), nullptr);
  EXPECT_EQ(SerialPort::open_port(8), nullptr);
  setenv("VOK_COM3", "", 1);
  EXPECT_EQ(SerialPort::open_port(2), nullptr);
  unsetenv("VOK_COM3");

  int closed = dup(0);
  close(closed);
  for (std::string spec : {std::string("/no/such/tty"), std::string("fd:"), std::string("fd:x1"),
                           std::string("fd:-1"), fd_spec(closed), std::string("/tmp")}) {
    EXPECT_EQ(SerialPort::open_spec(spec), nullptr) << spec;
  }

  // A regular file is not a line: refused, and left as it was.
  auto file = std::filesystem::temp_directory_path() / ("link_port_" + std::to_string(getpid()));
  { std::ofstream(file) << "keep"; }
  EXPECT_EQ(SerialPort::open_spec(file.string()), nullptr);
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  std::filesystem::remove(file);
}

TEST(LinkSerialPort, PtyPathGoesRawAndGetsItsModesBack) {
  Pty pty;
  termios before;
  tcgetattr(pty.slave, &before);
  ASSERT_TRUE(before.c_oflag & ONLCR);  // a fresh pty translates "\n"
  {
    setenv("VOK_COM2", pty.path.c_str(), 1);
    auto port = SerialPort::open_port(1);
    unsetenv("VOK_COM2");
    ASSERT_NE(port, nullptr);
    send(*port, "line\n\r\x1b[6n\xdc");
    EXPECT_EQ(read_all(pty.master), "line\n\r\x1b[6n\xdc");
    EXPECT_TRUE(port->output_empty());  // a pty counts nothing once the kernel took it

    EXPECT_FALSE(port->input_waiting());
    ASSERT_EQ(write(pty.master, "\x1b[1;1R", 6), 6);
    host::delay_ms(50);
    EXPECT_TRUE(port->input_waiting());
    port->purge_input();
    EXPECT_FALSE(port->input_waiting());
    port->drop_dtr();  // a pty has no modem lines: nothing happens
    send(*port, "after");
    EXPECT_EQ(read_all(pty.master), "after");
    EXPECT_FALSE(port->lost());
  }
  termios after;
  tcgetattr(pty.slave, &after);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(LinkSerialPort, SocketCountsWhatThePeerHasNotRead) {
  SocketPair sp;
  auto port = SerialPort::open_spec(fd_spec(sp.theirs));
  ASSERT_NE(port, nullptr);
  // The board's descriptor is not handed on to the archivers.
  EXPECT_TRUE(fcntl(sp.theirs, F_GETFD) & FD_CLOEXEC);

  EXPECT_TRUE(port->output_empty());
  send(*port, "status\n\r");
  EXPECT_FALSE(port->output_empty());
  EXPECT_EQ(read_all(sp.ours), "status\n\r");
  EXPECT_TRUE(port->output_empty());

  ASSERT_EQ(write(sp.ours, "k", 1), 1);
  EXPECT_TRUE(port->input_waiting());
  port->purge_input();
  EXPECT_FALSE(port->input_waiting());
  EXPECT_FALSE(port->lost());

  port->drop_dtr();  // a shutdown: the caller sees the end of the line
  char c;
  EXPECT_EQ(read(sp.ours, &c, 1), 0);
}

TEST(LinkSerialPort, PipeIsOutputOnly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto port = SerialPort::open_spec(fd_spec(p[1]));
  ASSERT_NE(port, nullptr);
  send(*port, "abc");
  EXPECT_FALSE(port->output_empty());  // still in the pipe
  EXPECT_FALSE(port->input_waiting());
  EXPECT_EQ(read_all(p[0]), "abc");
  EXPECT_TRUE(port->output_empty());
  close(p[0]);
  close(p[1]);
}

TEST(LinkSerialPort, CallerWhoTakesNothingIsLost) {
  SocketPair sp;
  int small = 4096;
  setsockopt(sp.theirs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto port = SerialPort::open_spec(fd_spec(sp.theirs));
  ASSERT_NE(port, nullptr);
  port->set_lost_after_ms(300);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000 && !port->lost(); ++i) port->send_byte('x');
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(port->lost());
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // Dropped from now on, at once; a lost caller has nothing left to wait for.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) port->send_byte('y');
  port->flush();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_TRUE(port->output_empty());
  std::string got = read_all(sp.ours);
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(got.find('y'), std::string::npos);
}

TEST(LinkSerialPort, CallerWhoReadsSlowlyIsNotLost) {
  SocketPair sp;
  int small = 4096;
  setsockopt(sp.theirs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // The caller takes a little every 50 ms: slower than we send, never idle
  // for the whole limit.
  int reader[2];
  ASSERT_EQ(pipe(reader), 0);
  pid_t child = fork();
  if (child == 0) {
    close(reader[0]);
    close(sp.theirs);
    char buf[1024];
    for (;;) {
      usleep(50000);
      ssize_t n = read(sp.ours, buf, sizeof buf);
      if (n <= 0) _exit(0);
      if (write(reader[1], buf, static_cast<size_t>(n)) != n) _exit(1);
    }
  }
  close(reader[1]);
  close(sp.ours);
  sp.ours = -1;
  auto port = SerialPort::open_spec(fd_spec(sp.theirs));
  ASSERT_NE(port, nullptr);
  port->set_lost_after_ms(300);
  std::string sent(12000, 'z');
  send(*port, sent);
  port->flush();
  EXPECT_FALSE(port->lost());
  port.reset();
  close(sp.theirs);
  sp.theirs = -1;
  std::string got = read_all(reader[0], 2000);
  close(reader[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(got, sent);
}

TEST(LinkSerialPort, HangUpIsALossNotADeath) {
  {
    SocketPair sp;  // EPIPE
    auto port = SerialPort::open_spec(fd_spec(sp.theirs));
    ASSERT_NE(port, nullptr);
    close(sp.ours);
    sp.ours = -1;
    send(*port, "to nobody");
    EXPECT_TRUE(port->lost());
    EXPECT_TRUE(port->output_empty());
  }
  {
    Pty pty;  // EIO once the master is gone
    auto port = SerialPort::open_spec(pty.path);
    ASSERT_NE(port, nullptr);
    close(pty.master);
    pty.master = -1;
    send(*port, "to nobody");
    EXPECT_TRUE(port->lost());
  }
  {
    int p[2];  // EPIPE on a pipe raises SIGPIPE, which must not end us
    ASSERT_EQ(pipe(p), 0);
    auto port = SerialPort::open_spec(fd_spec(p[1]));
    ASSERT_NE(port, nullptr);
    close(p[0]);
    send(*port, "to nobody");
    EXPECT_TRUE(port->lost());
    close(p[1]);
  }
}

// A listening socket on 127.0.0.1, as a board that waits for its door.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  std::string spec(const char* suffix = "") const {
    return "tcp:127.0.0.1:" + std::to_string(port) + suffix;
  }
};

TEST(LinkSpec, OptionsComeOffTheEnd) {
  struct Case {
    const char* value;
    const char* base;
    bool telnet, utf8, auto_utf8;
  };
  const Case cases[] = {
      {"fd:5", "fd:5", false, false, false},
      {"fd:5+telnet", "fd:5", true, false, false},
      {"tcp:127.0.0.1:7000+telnet+utf8", "tcp:127.0.0.1:7000", true, true, false},
      {"stdio+auto", "stdio", false, false, true},
      {"/dev/pts/3+auto+telnet", "/dev/pts/3", true, false, true},
      {"/dev/odd+name", "/dev/odd+name", false, false, false},  // not an option: part of the path
      {"fd:5+utf8+bogus", "fd:5+utf8+bogus", false, false, false},
      {"+telnet", "", true, false, false},
  };
  for (const Case& c : cases) {
    host::LinkSpec s = host::parse_link_spec(c.value);
    EXPECT_EQ(s.base, c.base) << c.value;
    EXPECT_EQ(s.telnet, c.telnet) << c.value;
    EXPECT_EQ(s.utf8, c.utf8) << c.value;
    EXPECT_EQ(s.auto_utf8, c.auto_utf8) << c.value;
  }
}

TEST(LinkSpec, TcpTargets) {
  struct Case {
    const char* base;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:7000", true, "127.0.0.1", "7000"},
      {"tcp:localhost:23", true, "localhost", "23"},
      {"tcp:[::1]:7000", true, "::1", "7000"},
      {"tcp:127.0.0.1:", false, "", ""},
      {"tcp::7000", false, "", ""},
      {"tcp:127.0.0.1:0", false, "", ""},
      {"tcp:127.0.0.1:65536", false, "", ""},
      {"tcp:127.0.0.1:70x", false, "", ""},
      {"tcp:127.0.0.1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string h, p;
    ASSERT_EQ(host::parse_tcp_target(c.base, &h, &p), c.ok) << c.base;
    if (!c.ok) continue;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
}

TEST(LinkSpec, CursorReportsAmongOtherBytes) {
  std::string text = "x\x1b[12;3Rk\x1b[A\x1b[;5R\x1b[7;80R\x1b[9;1";
  size_t pos = 0;
  int row = 0, col = 0;
  ASSERT_TRUE(host::next_cursor_report(text, &pos, &row, &col));
  EXPECT_EQ(row, 12);
  EXPECT_EQ(col, 3);
  ASSERT_TRUE(host::next_cursor_report(text, &pos, &row, &col));  // past a key and "\e[;5R"
  EXPECT_EQ(row, 7);
  EXPECT_EQ(col, 80);
  EXPECT_FALSE(host::next_cursor_report(text, &pos, &row, &col));  // not finished yet
  text += "4R";
  ASSERT_TRUE(host::next_cursor_report(text, &pos, &row, &col));
  EXPECT_EQ(col, 14);
}

TEST(LinkSerialPort, ConnectsBackToTheBoardsPort) {
  Listener board;
  auto port = SerialPort::open_spec(board.spec());
  ASSERT_NE(port, nullptr);
  int caller = accept(board.fd, nullptr, nullptr);
  ASSERT_GE(caller, 0);
  send(*port, "status\n\r\xdc");
  EXPECT_EQ(read_all(caller), "status\n\r\xdc");
  EXPECT_TRUE(port->output_empty());
  ASSERT_EQ(write(caller, "k", 1), 1);
  host::delay_ms(20);
  EXPECT_TRUE(port->input_waiting());
  port->purge_input();
  EXPECT_FALSE(port->input_waiting());
  // The board closes its side: the caller is gone.
  close(caller);
  host::delay_ms(20);
  EXPECT_FALSE(port->input_waiting());
  send(*port, "to nobody");
  EXPECT_TRUE(port->lost());
  EXPECT_TRUE(port->output_empty());
}

TEST(LinkSerialPort, RefusedConnectionIsNoDriver) {
  int closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  EXPECT_EQ(SerialPort::open_spec("tcp:127.0.0.1:" + std::to_string(closed_port)), nullptr);
  EXPECT_EQ(SerialPort::open_spec("tcp:127.0.0.1:" + std::to_string(closed_port) + "+telnet"),
            nullptr);
  EXPECT_EQ(SerialPort::open_spec("tcp:127.0.0.1:0"), nullptr);  // no port to connect to
}

constexpr char IAC = '\xff';

TEST(LinkSerialPort, TelnetEscapesAndRefuses) {
  SocketPair sp;
  auto port = SerialPort::open_spec(fd_spec(sp.theirs) + "+telnet");
  ASSERT_NE(port, nullptr);
  send(*port, std::string("a\xff"
                          "b\xdc",
                          4));
  EXPECT_EQ(read_all(sp.ours), std::string("a\xff\xff"
                                           "b\xdc",
                                           5));

  // The caller's negotiation is neither a key nor left unanswered.
  const std::string offers = std::string{IAC, '\xfd', 31,                  // DO NAWS
                                         IAC, '\xfb', 24,                  // WILL TTYPE
                                         IAC, '\xfa', 24, 1, IAC, '\xf0',  // SB TTYPE SEND SE
                                         IAC, '\xf1',                      // NOP
                                         IAC, '\xfd', 1,                   // DO ECHO
                                         IAC, '\xfb', 0,                   // WILL BINARY
                                         IAC, '\xfe', 5};                  // DONT STATUS
  ASSERT_EQ(write(sp.ours, offers.data(), offers.size()), static_cast<ssize_t>(offers.size()));
  host::delay_ms(20);
  EXPECT_FALSE(port->input_waiting());
  EXPECT_EQ(read_all(sp.ours), (std::string{IAC, '\xfc', 31,    // WONT NAWS
                                            IAC, '\xfe', 24,    // DONT TTYPE
                                            IAC, '\xfb', 1,     // WILL ECHO: the board's mode
                                            IAC, '\xfd', 0}));  // DO BINARY

  // A key split by a command still arrives as a key; a doubled 0xFF is data.
  ASSERT_EQ(write(sp.ours, "\x1b[1;", 4), 4);
  ASSERT_EQ(write(sp.ours, std::string{IAC, '\xf1'}.data(), 2), 2);
  host::delay_ms(20);
  EXPECT_TRUE(port->input_waiting());
  port->purge_input();
  ASSERT_EQ(write(sp.ours, std::string{IAC, '\xfd', 31}.data(), 3), 3);
  host::delay_ms(20);
  EXPECT_FALSE(port->input_waiting());
  EXPECT_EQ(read_all(sp.ours), (std::string{IAC, '\xfc', 31}));  // asked again, refused again
  // WONT and DONT agree with what we do: never answered, so nothing loops.
  ASSERT_EQ(write(sp.ours, std::string{IAC, '\xfc', 31, IAC, '\xfe', 24}.data(), 6), 6);
  ASSERT_EQ(write(sp.ours, std::string{IAC, IAC}.data(), 2), 2);
  host::delay_ms(20);
  EXPECT_TRUE(port->input_waiting());
  EXPECT_EQ(read_all(sp.ours), "");
}

// Connected back to a plain telnet client, the tester is the first to speak
// and opens as a telnet server does; a peer that negotiated in its own
// opening keeps the session it set up.
TEST(LinkSerialPort, TelnetConnectBackSpeaksFirstOnlyToASilentPeer) {
  const std::string will_echo_sga{IAC, '\xfb', 1, IAC, '\xfb', 3};
  {
    Listener client;
    auto port = SerialPort::open_spec(client.spec("+telnet"));
    ASSERT_NE(port, nullptr);
    int peer = accept(client.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send(*port, "\x1b[6n");
    EXPECT_EQ(read_all(peer), will_echo_sga + "\x1b[6n");
    // The client's agreement is no key and gets no answer: nothing loops.
    const std::string agree{IAC, '\xfd', 1, IAC, '\xfd', 3};
    ASSERT_EQ(write(peer, agree.data(), agree.size()), static_cast<ssize_t>(agree.size()));
    host::delay_ms(20);
    EXPECT_FALSE(port->input_waiting());
    EXPECT_EQ(read_all(peer), "");
    close(peer);
  }
  {
    Listener board;
    std::thread opener([&] {
      int peer = accept(board.fd, nullptr, nullptr);
      const std::string offers{IAC, '\xfd', 1, IAC, '\xfb', 3};  // DO ECHO, WILL SGA
      if (write(peer, offers.data(), offers.size()) < 0) ADD_FAILURE();
      host::delay_ms(400);
      EXPECT_EQ(read_all(peer), (std::string{IAC, '\xfb', 1, IAC, '\xfd', 3}));  // answers only
      close(peer);
    });
    auto port = SerialPort::open_spec(board.spec("+telnet"));
    ASSERT_NE(port, nullptr);
    opener.join();
  }
}

TEST(LinkSerialPort, Utf8SendsTheCp437Characters) {
  struct Case {
    const char* suffix;
    std::string sent, wire;
  };
  const Case cases[] = {
      {"+utf8", "\x1b[7;56H\xdc\xb0\xc4\xda",
       "\x1b[7;56H\xe2\x96\x84\xe2\x96\x91\xe2\x94\x80\xe2\x94\x8c"},
      {"+utf8",
       "\n\r\b\x1b"
       "A~",
       "\n\r\b\x1b"
       "A~"},                                            // controls and ASCII as they are
      {"+utf8+telnet", "\xff\xe1", "\xc2\xa0\xc3\x9f"},  // no 0xFF is left to double
      {"", "\xff\xe1", "\xff\xe1"},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    auto port = SerialPort::open_spec(fd_spec(sp.theirs) + c.suffix);
    ASSERT_NE(port, nullptr);
    send(*port, c.sent);
    EXPECT_EQ(read_all(sp.ours, 20), c.wire) << c.suffix;
  }
}

TEST(LinkSerialPort, AutoLearnsTheCharsetFromTheCursor) {
  const std::string nego{IAC, '\xfb', 31};  // WILL NAWS, answered DONT NAWS
  const std::string sb{IAC, '\xfa', 31, 0, 80, 0, 25, IAC, '\xf0'};
  struct Case {
    const char* name;
    const char* suffix;
    std::string answers;
    bool utf8;
  };
  const Case cases[] = {
      {"one column", "+auto", "\x1b[5;1R\x1b[5;2R", true},
      {"two columns", "+auto", "\x1b[5;1R\x1b[5;3R", false},
      {"late probe answers first", "+auto", "\x1b[3;9R\x1b[3;5R\x1b[3;1R\x1b[3;1R\x1b[3;2R", true},
      {"a key among them", "+auto", "\x1b[5;1Rq\x1b[5;2R", true},
      {"split around negotiation", "+auto+telnet", "\x1b[5;" + nego + "1R\x1b" + sb + "[5;2R",
       true},
      {"no answer", "+auto", "", false},
      {"utf8 already", "+auto+utf8", "\x1b[5;1R\x1b[5;3R", true},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    auto port = SerialPort::open_spec(fd_spec(sp.theirs) + c.suffix);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(write(sp.ours, c.answers.data(), c.answers.size()),
              static_cast<ssize_t>(c.answers.size()));
    auto t0 = std::chrono::steady_clock::now();
    port->learn_charset();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(port->utf8(), c.utf8) << c.name;
    std::string wire = read_all(sp.ours, 20);
    if (std::string(c.suffix) == "+auto+utf8") {
      EXPECT_EQ(wire, "") << c.name;  // nothing to learn
      continue;
    }
    bool telnet = std::string(c.suffix).find("telnet") != std::string::npos;
    std::string check(SerialPort::kCharsetCheck), undo(SerialPort::kCharsetUndo);
    EXPECT_EQ(wire, check + (telnet ? std::string{IAC, '\xfe', 31} : "") + undo) << c.name;
    if (c.answers.empty())
      EXPECT_GE(took, std::chrono::milliseconds(SerialPort::kCharsetMs - 50)) << c.name;
    else
      EXPECT_LT(took, std::chrono::milliseconds(SerialPort::kCharsetMs / 2)) << c.name;
    // Learnt input is gone: it is no key for anyone.
    EXPECT_FALSE(port->input_waiting()) << c.name;
  }
}

}  // namespace
