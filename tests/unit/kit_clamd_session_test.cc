// The clamd session against a daemon that misbehaves on purpose: answers out
// of order, in pieces, cut short, for requests never made, before it had the
// file, or not at all. Whatever it does, a scan is "reached" only when every
// file got a true answer, and a finding names the file it was made on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_test_fixture.h"
#include "kit/scanner.h"

namespace {

// What the daemon was asked: the command and the bytes it was given to scan
// (read from the passed descriptor, or the stream's chunks put together).
struct Request {
  uint64_t id;
  std::string cmd;
  std::string content;
};

struct Script {
  // The answer's last part for a file: "OK", "Sig FOUND", "... ERROR".
  std::function<std::string(const std::string& content)> verdict = [](const std::string&) {
    return std::string("OK");
  };
  // The whole answer, NUL excluded; where is "fd[N]" or "stream".
  std::function<std::string(uint64_t id, const std::string& where, const std::string& body)>
      answer = [](uint64_t id, const std::string& where, const std::string& body) {
        return std::to_string(id) + ": " + where + ": " + body;
      };
  bool silent = false;             // takes everything, answers nothing
  size_t hold = 1;                 // answers once this many wait, or the line goes quiet
  bool reverse = false;            // a held batch answered last first
  bool byte_by_byte = false;       // every answer in one-byte writes
  bool answer_on_command = false;  // answers a file before taking its bytes
  int hang_up_after = -1;          // closes after this many file answers
  bool cut_last = false;           // the answer that comes before hanging up lacks its NUL
};

class FakeClamd {
 public:
  FakeClamd(const std::string& dir, bool unix_socket, Script script) : script_(std::move(script)) {
    std::string err;
    if (unix_socket) {
      std::string path = dir + "/fake.sock";
      unlink(path.c_str());  // the last case's
      srv_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      bind(srv_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      kit::parse_clamd_address("unix:" + path, &addr_, &err);
    } else {
      srv_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(srv_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(srv_, reinterpret_cast<sockaddr*>(&sa), &len);
      kit::parse_clamd_address("tcp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), &addr_, &err);
    }
    listen(srv_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeClamd() {
    stop_ = true;
    thread_.join();
    close(srv_);
  }
  const kit::ClamdAddress& address() const { return addr_; }
  std::vector<Request> files() {
    std::lock_guard<std::mutex> l(mu_);
    return files_;
  }
  size_t max_in_flight() {
    std::lock_guard<std::mutex> l(mu_);
    return max_in_flight_;
  }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {srv_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(srv_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      talk(c);
      close(c);
    }
  }

  // Waits for bytes (and descriptors) from the client; false once it is gone.
  bool more(int c, int ms) {
    struct pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return !stop_;
    char buf[65536];
    char ctl[CMSG_SPACE(sizeof(int) * 8)];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(c, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
        fds_.push_back(fd);
      }
    }
    in_.append(buf, static_cast<size_t>(n));
    got_at_ = std::chrono::steady_clock::now();
    return true;
  }

  // The next n bytes, waiting for them; false when the client left first.
  bool take(int c, size_t n, std::string* out) {
    while (in_.size() < n) {
      if (!more(c, 200) || stop_) return false;
    }
    *out = in_.substr(0, n);
    in_.erase(0, n);
    return true;
  }

  void send_text(int c, const std::string& text, bool nul) {
    std::string s = text;
    if (nul) s += '\0';
    if (!script_.byte_by_byte) {
      ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      return;
    }
    for (char ch : s) {
      ::send(c, &ch, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  // Answers what is held; false once the script hangs up.
  bool flush(int c) {
    if (script_.silent) return true;
    if (script_.reverse) std::reverse(held_.begin(), held_.end());
    for (const auto& [id, where, body] : held_) {
      ++answered_;
      bool last = script_.hang_up_after >= 0 && answered_ >= script_.hang_up_after;
      send_text(c, script_.answer(id, where, body), !(last && script_.cut_last));
      if (last) {
        held_.clear();
        return false;
      }
    }
    held_.clear();
    return true;
  }

  void note_in_flight() {
    std::lock_guard<std::mutex> l(mu_);
    max_in_flight_ = std::max(max_in_flight_, held_.size());
  }

  void talk(int c) {
    uint64_t ids = 0;
    in_.clear();
    got_at_ = std::chrono::steady_clock::now();
    for (;;) {
      size_t z = in_.find('\0');
      if (z == std::string::npos) {
        bool quiet = std::chrono::steady_clock::now() - got_at_ > std::chrono::milliseconds(150);
        if (!held_.empty() && quiet && !flush(c)) break;
        if (!more(c, 50)) break;
        continue;
      }
      std::string cmd = in_.substr(0, z);
      in_.erase(0, z + 1);
      if (cmd.empty()) continue;  // the byte that carried a descriptor
      if (cmd == "zIDSESSION") continue;
      ++ids;
      if (cmd == "zPING" || cmd == "zVERSION") {
        if (!script_.silent)
          send_text(c,
                    std::to_string(ids) +
                        (cmd == "zPING" ? ": PONG" : ": ClamAV 1.0.0/27000/Sun Dec 20 2026"),
                    true);
        continue;
      }
      Request r{ids, cmd, ""};
      std::string where;
      if (script_.answer_on_command) {
        held_.push_back({ids, cmd == "zFILDES" ? "fd[9]" : "stream", "OK"});
        if (!flush(c)) break;
      }
      if (cmd == "zFILDES") {
        std::string carrier;
        if (!take(c, 1, &carrier)) break;
        while (fds_.empty()) {
          if (!more(c, 200)) break;
        }
        if (fds_.empty()) break;
        int fd = fds_.front();
        fds_.pop_front();
        char buf[65536];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
          r.content.append(buf, static_cast<size_t>(n));
          at += n;
        }
        where = "fd[" + std::to_string(fd) + "]";
        close(fd);
      } else if (cmd == "zINSTREAM") {
        for (;;) {
          std::string len;
          if (!take(c, 4, &len)) return;
          uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                       (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
          if (n == 0) break;
          std::string chunk;
          if (!take(c, n, &chunk)) return;
          r.content += chunk;
        }
        where = "stream";
      } else {
        send_text(c, "UNKNOWN COMMAND", true);
        continue;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        files_.push_back(r);
      }
      if (script_.answer_on_command) continue;
      held_.push_back({r.id, where, script_.verdict(r.content)});
      note_in_flight();
      if (held_.size() >= script_.hold && !flush(c)) break;
    }
    for (int fd : fds_) close(fd);
    fds_.clear();
    held_.clear();
  }

  struct Held {
    uint64_t id;
    std::string where, body;
  };
  Script script_;
  kit::ClamdAddress addr_;
  int srv_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string in_;
  std::deque<int> fds_;
  std::vector<Held> held_;
  int answered_ = 0;
  std::chrono::steady_clock::time_point got_at_;
  std::mutex mu_;
  std::vector<Request> files_;
  size_t max_in_flight_ = 0;
};

// Finds the marker, as a signature would.
std::string marker_verdict(const std::string& content) {
  return content.find("INFECTED") != std::string::npos ? "Vok.Test.Marker FOUND" : "OK";
}

class ClamdSession : public host::testing::TempDrives {
 protected:
  // n files, file i holding "file i" (and the marker when i is `infected`).
  std::vector<std::string> make_files(int n, int infected = -1) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string name = "d/F" + std::to_string(i);
      make_file(name, "file " + std::to_string(i) + (i == infected ? " INFECTED" : ""));
      out.push_back(at(name));
    }
    return out;
  }
  std::string content_of(const std::string& path) { return slurp(path); }
  kit::ClamdConf conf_;
};

TEST_F(ClamdSession, ManyRequestsInFlightAnsweredOutOfOrder) {
  for (bool unix_socket : {true, false}) {
    Script s;
    s.verdict = marker_verdict;
    s.hold = 1000;  // answers a whole batch once the client waits
    s.reverse = true;
    FakeClamd d(base_, unix_socket, s);
    std::vector<std::string> files = make_files(150);
    kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, files);
    EXPECT_TRUE(r.reached) << r.why;
    EXPECT_TRUE(r.found.empty());
    // Every file asked for once, with its own bytes.
    std::multiset<std::string> sent, want;
    for (const Request& q : d.files()) sent.insert(q.content);
    for (const std::string& f : files) want.insert(content_of(f));
    EXPECT_EQ(sent, want) << (unix_socket ? "unix" : "tcp");
    // Requests go ahead of the answers, never past what clamd queues (MaxQueue 100).
    EXPECT_GE(d.max_in_flight(), 2u);
    EXPECT_LE(d.max_in_flight(), 100u);
  }
}

TEST_F(ClamdSession, AFindingNamesTheFileItWasMadeOn) {
  struct Case {
    bool unix_socket, reverse, byte_by_byte;
    int infected;
  } cases[] = {
      {true, true, false, 37}, {false, true, false, 37}, {true, false, true, 3},
      {false, false, true, 3}, {true, true, false, 0},   {true, true, true, 39},
  };
  for (const Case& c : cases) {
    Script s;
    s.verdict = marker_verdict;
    s.hold = 5;
    s.reverse = c.reverse;
    s.byte_by_byte = c.byte_by_byte;
    FakeClamd d(base_, c.unix_socket, s);
    std::vector<std::string> files = make_files(40, c.infected);
    kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, files);
    EXPECT_TRUE(r.reached) << r.why;
    ASSERT_EQ(r.found.size(), 1u) << c.infected;
    EXPECT_EQ(r.found[0].first, files[c.infected]);
    EXPECT_EQ(r.found[0].second, "Vok.Test.Marker");
  }
}

TEST_F(ClamdSession, StreamsReachTheDaemonWholeAcrossChunks) {
  const size_t chunk = 64 << 10;
  std::vector<std::string> files;
  for (size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    std::string name = "d/S" + std::to_string(size);
    make_file(name, data);
    files.push_back(at(name));
  }
  FakeClamd d(base_, false, Script{});
  kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, files);
  EXPECT_TRUE(r.reached) << r.why;
  std::vector<Request> got = d.files();
  ASSERT_EQ(got.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(got[i].cmd, "zINSTREAM");
    EXPECT_TRUE(got[i].content == content_of(files[i])) << files[i];
  }
}

TEST_F(ClamdSession, AFileTheDaemonWouldRefuseIsAFindingAndIsNotSent) {
  make_file("d/SMALL", "small");
  make_file("d/LARGE", std::string(5000, 'L'));
  FakeClamd d(base_, false, Script{});
  conf_.stream_max_length = 1000;
  kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, {at("d/SMALL"), at("d/LARGE")});
  ASSERT_EQ(r.found.size(), 1u) << r.why;
  EXPECT_EQ(r.found[0].first, at("d/LARGE"));
  EXPECT_NE(r.found[0].second.find("StreamMaxLength"), std::string::npos);
  for (const Request& q : d.files()) EXPECT_EQ(q.content, "small");
}

// Each of these daemons tells something other than a whole answer for every
// file: the scan is not reached, and nothing is called clean or found.
TEST_F(ClamdSession, AnAnswerThatIsNoTrueAnswerIsNeverClean) {
  struct Case {
    const char* what;
    bool unix_socket;
    std::function<void(Script&)> set;
  } cases[] = {
      {"an answer for a request never made", true,
       [](Script& s) {
         s.answer = [](uint64_t id, const std::string& where, const std::string& body) {
           return std::to_string(id + 100) + ": " + where + ": " + body;
         };
       }},
      {"an answer without its request's number", true,
       [](Script& s) {
         s.answer = [](uint64_t, const std::string& where, const std::string& body) {
           return where + ": " + body;
         };
       }},
      {"an error for a file", false,
       [](Script& s) {
         s.verdict = [](const std::string&) { return std::string("Can't open file ERROR"); };
       }},
      {"hangs up after two of five answers", true, [](Script& s) { s.hang_up_after = 2; }},
      {"the last answer cut short as it hangs up", false,
       [](Script& s) {
         s.hang_up_after = 5;
         s.cut_last = true;
       }},
      {"the last answer cut short, byte by byte", true,
       [](Script& s) {
         s.hang_up_after = 5;
         s.cut_last = true;
         s.byte_by_byte = true;
       }},
  };
  for (const Case& c : cases) {
    Script s;
    c.set(s);
    FakeClamd d(base_, c.unix_socket, s);
    std::vector<std::string> files = make_files(5);
    kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, files);
    EXPECT_FALSE(r.reached) << c.what;
    EXPECT_FALSE(r.why.empty()) << c.what;
    EXPECT_TRUE(r.found.empty()) << c.what;
  }
}

TEST_F(ClamdSession, CleanBeforeTheStreamEndedIsNoAnswer) {
  // Far more than the sockets hold, so the stream is still going out when
  // the answer comes.
  make_file("d/BIG", std::string(32 << 20, 'B'));
  Script s;
  s.answer_on_command = true;
  FakeClamd d(base_, false, s);
  kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, {at("d/BIG")});
  EXPECT_FALSE(r.reached);
  EXPECT_NE(r.why.find("before the file was sent whole"), std::string::npos) << r.why;
}

TEST_F(ClamdSession, ASilentDaemonIsTakenForDown) {
  Script s;
  s.silent = true;
  FakeClamd d(base_, true, s);
  kit::ClamdResult r = kit::clamd_scan(d.address(), conf_, make_files(3));
  EXPECT_FALSE(r.reached);
  EXPECT_FALSE(r.why.empty());
  std::string version, why;
  EXPECT_FALSE(kit::clamd_ping(d.address(), &version, &why));
}

TEST_F(ClamdSession, PingGivesTheVersionLine) {
  FakeClamd d(base_, false, Script{});
  std::string version, why;
  ASSERT_TRUE(kit::clamd_ping(d.address(), &version, &why)) << why;
  EXPECT_EQ(version, "ClamAV 1.0.0/27000/Sun Dec 20 2026");
}

TEST_F(ClamdSession, NoDaemonAtTheAddress) {
  kit::ClamdAddress a;
  std::string err;
  ASSERT_TRUE(kit::parse_clamd_address("unix:" + base_ + "/none.sock", &a, &err));
  kit::ClamdResult r = kit::clamd_scan(a, conf_, make_files(1));
  EXPECT_FALSE(r.reached);
  EXPECT_NE(r.why.find("cannot connect"), std::string::npos) << r.why;
}

}  // namespace
