// Speaking to clamd: one connection per scan, one IDSESSION on it, requests
// sent ahead of the replies so the daemon's threads scan files side by side
// (what clamdscan's --multiscan does), with a poll loop so neither side can
// block the other.
//
// A daemon answers within 10 s or is taken for down (stopped, wedged, or
// something that answered PING and then nothing) and the scan falls back to
// clamscan. A file may take longer than that to scan: while requests wait,
// a PING goes out whenever the daemon has been quiet for a while, and clamd
// answers it at once from its session thread, so a live daemon is never
// taken for down. Each file still gets no more than the daemon's own scan
// time.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "host/clock.h"
#include "kit/scanner.h"

namespace kit {

namespace {

constexpr int kConnectMs = 5000;
// A daemon silent this long is taken for down: waiting out a whole scan time
// would hold the caller.
constexpr int kAnswerMs = 10000;
// Quiet this long while requests wait, it is asked for a PONG.
constexpr int kKeepAliveMs = 3000;
constexpr size_t kWindow = 16;       // requests in flight; clamd queues up to MaxQueue (100)
constexpr size_t kChunk = 64 << 10;  // INSTREAM chunk

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

bool wait_for(int fd, short events, int ms) {
  struct pollfd p = {fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// A non-blocking socket connected to the daemon, or -1 with *why.
int connect_to(const ClamdAddress& a, std::string* why) {
  if (a.unix_socket) {
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, a.path.c_str(), a.path.size());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *why = std::strerror(errno);
      if (s >= 0) close(s);
      return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int gai = getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res);
  if (gai != 0) {
    *why = gai_strerror(gai);
    return -1;
  }
  *why = "no address";
  int s = -1;
  for (struct addrinfo* ai = res; ai && s < 0; ai = ai->ai_next) {
    s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) continue;
    if (connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      int err = errno;
      if (err == EINPROGRESS && wait_for(s, POLLOUT, kConnectMs)) {
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      } else if (err == EINPROGRESS) {
        err = ETIMEDOUT;
      }
      if (err != 0) {
        *why = std::strerror(err);
        close(s);
        s = -1;
      }
    }
  }
  freeaddrinfo(res);
  // Requests are small and sent ahead of the replies: no waiting for acks.
  int one = 1;
  if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// What is waiting to go out, in order: plain bytes, a descriptor to pass
// (one dummy byte carries it), or a file to stream in INSTREAM chunks.
struct Piece {
  std::string bytes;
  Fd pass;
  Fd stream;
  uint64_t id = 0;  // the request a streamed file belongs to
};

class Session {
 public:
  Session(int sock, int64_t idle_ms) : sock_(sock), idle_ms_(idle_ms) {}

  void queue_bytes(std::string b) {
    Piece p;
    p.bytes = std::move(b);
    out_.push_back(std::move(p));
  }
  void queue_fd(Fd fd) {
    Piece p;
    p.pass = std::move(fd);
    out_.push_back(std::move(p));
  }
  void queue_stream(Fd fd, uint64_t id) {
    Piece p;
    p.stream = std::move(fd);
    p.id = id;
    out_.push_back(std::move(p));
  }
  bool sending() const { return !out_.empty(); }
  // True while part of request id's file has still to go out: clamd answers
  // a stream only after its end, so an answer before it scanned nothing.
  bool streaming(uint64_t id) const {
    for (const Piece& p : out_)
      if (p.id == id) return true;
    return false;
  }
  // The last time the daemon took or sent a byte.
  int64_t last_activity() const { return last_; }

  // Sends what it can and reads what came; false with *why when the link
  // failed or the daemon fell silent. Complete replies go to *replies.
  bool step(std::vector<std::string>* replies, std::string* why) {
    const size_t had = replies->size();
    struct pollfd p = {sock_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    // Short, so that the caller's keep-alive and scan-time checks run.
    int r = poll(&p, 1, static_cast<int>(idle_ms_ > 1000 ? 1000 : idle_ms_));
    if (r < 0 && errno == EINTR) return true;
    if (r < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (r == 0) {
      if (host::monotonic_ms() - last_ > idle_ms_) {
        *why = "no answer for " + std::to_string(idle_ms_ / 1000) + " s";
        return false;
      }
      return true;
    }
    if (p.revents & POLLIN) {
      if (receive(replies, why) < 0) return false;
    } else if (p.revents & (POLLERR | POLLHUP)) {
      *why = "the connection broke";
      return false;
    }
    if ((p.revents & POLLOUT) && !out_.empty() && !send_some(why)) {
      // A daemon that hangs up on a request answers first: what it said
      // tells more than the broken pipe.
      std::string ignored;
      while (receive(replies, &ignored) > 0) {
      }
      return replies->size() > had;
    }
    return true;
  }

 private:
  // One read of what the daemon sent: 1 when bytes came, 0 when none were
  // waiting, -1 with *why when the link failed or was closed.
  int receive(std::vector<std::string>* replies, std::string* why) {
    char buf[4096];
    ssize_t n = recv(sock_.get(), buf, sizeof buf, 0);
    if (n == 0) {
      *why = "the daemon closed the connection";
      return -1;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      *why = std::strerror(errno);
      return -1;
    }
    last_ = host::monotonic_ms();
    in_.append(buf, static_cast<size_t>(n));
    size_t z;
    while ((z = in_.find('\0')) != std::string::npos) {
      replies->push_back(in_.substr(0, z));
      in_.erase(0, z + 1);
    }
    return 1;
  }

  bool send_some(std::string* why) {
    Piece& p = out_.front();
    if (p.stream.get() >= 0 && p.bytes.empty()) {
      // The next chunk of the file: a 4-byte length, then the data; a zero
      // length ends the stream.
      std::string chunk(4 + kChunk, '\0');
      ssize_t n;
      do {
        n = read(p.stream.get(), chunk.data() + 4, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        *why = std::string("cannot read a file: ") + std::strerror(errno);
        return false;
      }
      uint32_t len = static_cast<uint32_t>(n);
      for (int i = 0; i < 4; ++i) chunk[i] = static_cast<char>(len >> (24 - 8 * i));
      chunk.resize(4 + static_cast<size_t>(n));
      if (n == 0) close(p.stream.release());
      p.bytes = std::move(chunk);
    }
    ssize_t n;
    if (p.pass.get() >= 0) {
      char dummy = '\0';
      struct iovec iov = {&dummy, 1};
      char ctl[CMSG_SPACE(sizeof(int))];
      std::memset(ctl, 0, sizeof ctl);
      struct msghdr m;
      std::memset(&m, 0, sizeof m);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      struct cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      int fd = p.pass.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      n = sendmsg(sock_.get(), &m, MSG_NOSIGNAL);
      if (n == 1) {
        last_ = host::monotonic_ms();
        out_.pop_front();  // the daemon holds its own copy now
        return true;
      }
    } else {
      n = send(sock_.get(), p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        last_ = host::monotonic_ms();
        p.bytes.erase(0, static_cast<size_t>(n));
        if (p.bytes.empty() && p.stream.get() < 0) out_.pop_front();
        return true;
      }
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    *why = n < 0 ? std::strerror(errno) : "nothing could be sent";
    return false;
  }

  Fd sock_;
  int64_t idle_ms_;
  int64_t last_ = host::monotonic_ms();
  std::deque<Piece> out_;
  std::string in_;
};

// How long one file may take: the daemon's own scan time, and some.
int64_t scan_time_limit(const ClamdConf& conf) {
  constexpr int64_t kSlack = 30000;
  constexpr int64_t kLongest = 900000;
  if (conf.max_scan_time_ms <= 0 || conf.max_scan_time_ms > kLongest) return kLongest + kSlack;
  return conf.max_scan_time_ms + kSlack;
}

}  // namespace

ClamdResult clamd_scan(const ClamdAddress& addr, const ClamdConf& conf,
                       const std::vector<std::string>& files) {
  ClamdResult res;
  int s = connect_to(addr, &res.why);
  if (s < 0) {
    res.why = "cannot connect: " + res.why;
    return res;
  }
  Session session(s, kAnswerMs);
  session.queue_bytes(std::string("zIDSESSION", 11));
  session.queue_bytes(std::string("zPING", 6));  // request 1
  std::map<uint64_t, size_t> waiting;            // request id -> file
  std::set<uint64_t> pings = {1};                // PINGs not yet answered
  uint64_t next_id = 2;
  size_t next = 0;
  std::vector<std::string> replies;
  const int64_t scan_limit = scan_time_limit(conf);
  int64_t scanned_at = host::monotonic_ms();  // the last file answered, or the start
  while (next < files.size() || !waiting.empty()) {
    while (next < files.size() && waiting.size() < kWindow && res.found.empty()) {
      const std::string& f = files[next];
      Fd fd(open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (fd.get() < 0) {
        res.why = f + ": " + std::strerror(errno);
        return res;
      }
      if (addr.unix_socket) {
        session.queue_bytes(std::string("zFILDES", 8));
        session.queue_fd(std::move(fd));
      } else {
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
          res.why = f + ": " + std::strerror(errno);
          return res;
        }
        // The daemon would refuse it and end the session; it is found here.
        if (st.st_size > conf.stream_max_length) {
          res.found.push_back(
              {f, "larger than clamd's StreamMaxLength " + size_text(conf.stream_max_length)});
          break;
        }
        session.queue_bytes(std::string("zINSTREAM", 10));
        session.queue_stream(std::move(fd), next_id);
      }
      waiting[next_id++] = next++;
    }
    if (!res.found.empty() && waiting.empty()) break;
    if (waiting.empty() && next >= files.size()) break;
    const int64_t now = host::monotonic_ms();
    if (!waiting.empty() && now - scanned_at > scan_limit) {
      if (!res.found.empty()) break;
      res.why = "no file answered for " + std::to_string(scan_limit / 1000) + " s";
      return res;
    }
    if (!session.sending() && pings.empty() && now - session.last_activity() > kKeepAliveMs) {
      session.queue_bytes(std::string("zPING", 6));
      pings.insert(next_id++);
    }
    replies.clear();
    if (!session.step(&replies, &res.why)) {
      if (!res.found.empty()) break;  // a finding stands whatever came after
      return res;
    }
    for (const std::string& text : replies) {
      ClamdReply r = parse_clamd_reply(text);
      if (r.kind == ClamdReply::kError && r.detail == "PONG" && pings.erase(r.id)) continue;
      scanned_at = host::monotonic_ms();
      auto it = waiting.find(r.id);
      if (it == waiting.end() || r.kind == ClamdReply::kError) {
        if (!res.found.empty()) break;
        res.why = "clamd answered \"" + text + "\"";
        return res;
      }
      if (r.kind == ClamdReply::kClean && session.streaming(r.id)) {
        if (!res.found.empty()) break;
        res.why = "clamd answered \"" + text + "\" before the file was sent whole";
        return res;
      }
      if (r.kind == ClamdReply::kFound) res.found.push_back({files[it->second], r.detail});
      if (r.kind == ClamdReply::kTooLarge) {
        res.found.push_back({files[it->second], "larger than clamd takes: " + r.detail});
      }
      waiting.erase(it);
    }
    // A finding ends the scan; what is still in flight need not be waited for.
    if (!res.found.empty()) break;
  }
  res.reached = true;
  return res;
}

bool clamd_ping(const ClamdAddress& addr, std::string* version, std::string* why) {
  int s = connect_to(addr, why);
  if (s < 0) return false;
  Session session(s, kConnectMs);
  session.queue_bytes(std::string("zIDSESSION", 11));
  session.queue_bytes(std::string("zPING", 6));
  session.queue_bytes(std::string("zVERSION", 9));
  std::vector<std::string> replies;
  while (replies.size() < 2) {
    if (!session.step(&replies, why)) return false;
  }
  if (replies[0] != "1: PONG") {
    *why = "clamd answered \"" + replies[0] + "\"";
    return false;
  }
  *version = replies[1].substr(replies[1].find(": ") + 2);
  return true;
}

}  // namespace kit
