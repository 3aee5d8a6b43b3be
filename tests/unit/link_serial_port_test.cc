// The host's serial port over ptys, sockets and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
