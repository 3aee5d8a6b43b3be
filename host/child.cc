#include "host/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/clock.h"
#include "host/env_number.h"

extern char** environ;

namespace host {

namespace {

constexpr int64_t kWeek = 7 * 24 * 3600;
constexpr int kHookFailed = -1;  // sent on the error pipe instead of an errno
// Nothing resists SIGKILL: past it we only wait.
constexpr int64_t kAfterKillMs = 60 * 1000;

int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void give_terminal(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(STDIN_FILENO, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void wait_reaped(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const ChildSpec& spec, char* const* argv, char* const* envp, int report,
                         int capture, pid_t parent) {
  if (spec.own_group) setpgid(0, 0);
  if (spec.take_terminal) tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is blocked here
  // A parent that is killed takes its children along.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  int err = 0;
  auto onto = [&err](int fd, int target) {
    if (err == 0 && (fd < 0 || dup2(fd, target) < 0)) err = errno ? errno : EBADF;
  };
  const int null_in = spec.quiet || !spec.stdin_path.empty() ? open("/dev/null", O_RDONLY) : -1;
  const int null_out =
      spec.quiet || spec.out == ChildSpec::Stream::kNull || spec.err == ChildSpec::Stream::kNull
          ? open("/dev/null", O_WRONLY)
          : -1;
  if (!spec.stdin_path.empty()) {
    // A pipe whose writer is gone must not hold us (we wait on this start):
    // opened without waiting, it reads as at its end.
    int in = open(spec.stdin_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    onto(in >= 0 ? in : null_in, 0);
  } else if (spec.quiet) {
    onto(null_in, 0);
  }
  for (int fd = 1; fd <= 2; ++fd) {
    const ChildSpec::Stream s = fd == 1 ? spec.out : spec.err;
    if (s == ChildSpec::Stream::kCapture)
      onto(capture, fd);
    else if (s == ChildSpec::Stream::kNull || spec.quiet)
      onto(null_out, fd);
  }
  if (err == 0 && spec.file_size_limit > 0) {
    struct rlimit lim = {static_cast<rlim_t>(spec.file_size_limit),
                         static_cast<rlim_t>(spec.file_size_limit)};
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) err = errno;
    setrlimit(RLIMIT_CORE, &none);  // SIGXFSZ would dump one
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
  // Our own handlers are not the child's (and, in our memory, must not run
  // in it before the exec); what we were started ignoring, it ignores too.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_IGN &&
        cur.sa_handler != SIG_DFL)
      sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (err == 0 && !spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) err = errno;
  if (err == 0 && spec.pre_exec && !spec.pre_exec()) err = kHookFailed;
  if (err == 0) {
    if (spec.search_path)
      execvpe(spec.path.c_str(), argv, envp);
    else
      execve(spec.path.c_str(), argv, envp);
    err = errno;
  }
  ssize_t w = write(report, &err, sizeof err);
  (void)w;
  _exit(127);
}

struct Becoming {
  const ChildSpec* spec;
  char* const* argv;
  char* const* envp;
  int report, capture;
  pid_t parent;
};

int become_entry(void* arg) {
  const Becoming* b = static_cast<const Becoming*>(arg);
  become(*b->spec, b->argv, b->envp, b->report, b->capture, b->parent);
}

// The child runs in our memory, on a stack of its own, until its exec or its
// end, while we wait (posix_spawn's way): no page tables are copied and no
// page of ours is faulted in again after it. What it changes there is its
// own stack and errno only. A sanitizer's build forks: its runtime knows
// nothing of a child in its memory.
pid_t start_sharing(Becoming* b) {
#if defined(__SANITIZE_ADDRESS__)
  const pid_t pid = fork();
  if (pid == 0) become_entry(b);
  return pid;
#else
  // Room for an exec's path search and a script's longer argv on top of
  // become's own frames; pages never touched cost nothing. Below it a
  // guard page: an overrun faults instead of writing into our memory.
  size_t args = 0;
  for (char* const* a = b->argv; *a != nullptr; ++a) ++args;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = ((256 * 1024 + (args + 2) * sizeof(char*)) + page - 1) / page * page;
  char* area = static_cast<char*>(mmap(nullptr, page + bytes, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
  if (area == MAP_FAILED) return -1;
  pid_t pid = -1;
  if (mprotect(area, page, PROT_NONE) == 0)
    pid = clone(become_entry, area + page + bytes, CLONE_VM | CLONE_VFORK | SIGCHLD, b);
  munmap(area, page + bytes);
  return pid;
#endif
}

}  // namespace

int limit_seconds(const char* var, int fallback) {
  int64_t s;
  if (env_number(var, &s) && s > 0 && s <= kWeek) return static_cast<int>(s);
  return fallback;
}

Child::~Child() {
  if (pid_ > 0) {
    kill_now();
    reap();
  }
  close_fds();
}

Child::Child(Child&& o) noexcept {
  *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      kill_now();
      reap();
    }
    close_fds();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    out_fd_ = o.out_fd_;
    own_group_ = o.own_group_;
    terminal_ = o.terminal_;
    kill_at_ = o.kill_at_;
    before_reap_ = std::move(o.before_reap_);
    out_ = std::move(o.out_);
    o.pid_ = -1;
    o.pidfd_ = o.out_fd_ = -1;
    o.kill_at_ = -1;
  }
  return *this;
}

void Child::close_fds() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  pidfd_ = out_fd_ = -1;
}

ChildStart Child::start(const ChildSpec& spec) {
  if (pid_ > 0) return ChildStart::kRefused;
  out_.clear();
  kill_at_ = -1;
  own_group_ = spec.own_group;
  terminal_ = spec.take_terminal;
  before_reap_ = spec.before_reap;
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* const* env = spec.envp ? spec.envp : environ;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return ChildStart::kRefused;
  int capture[2] = {-1, -1};
  const bool captured =
      spec.out == ChildSpec::Stream::kCapture || spec.err == ChildSpec::Stream::kCapture;
  if (captured && pipe2(capture, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return ChildStart::kRefused;
  }
  // No handler may run between the fork and the caller's knowing the child.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old_mask);
  std::fflush(nullptr);
  Becoming b{&spec, argv.data(), env, report[1], capture[1], getpid()};
  const pid_t pid = start_sharing(&b);
  if (pid > 0) {
    if (spec.own_group) setpgid(pid, pid);  // whichever of us comes first
    if (spec.take_terminal) give_terminal(pid);
    if (spec.on_fork) spec.on_fork(pid);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(report[1]);
  if (capture[1] >= 0) ::close(capture[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (capture[0] >= 0) ::close(capture[0]);
    return ChildStart::kRefused;
  }
  pid_ = pid;
  out_fd_ = capture[0];
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    // It never ran: nothing of it is left.
    reap();
    return err == kHookFailed ? ChildStart::kHookFailed : ChildStart::kRefused;
  }
  pidfd_ = open_pidfd(pid);
  return ChildStart::kRunning;
}

bool Child::ended() {
  if (pid_ <= 0) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void Child::signal_group(int sig) {
  if (pid_ > 0) kill(own_group_ ? -pid_ : pid_, sig);
}

void Child::end(int64_t grace_ms, bool told) {
  if (pid_ <= 0) return;
  const int64_t at = monotonic_ms() + grace_ms;
  if (kill_at_ >= 0 && kill_at_ <= at) return;  // an earlier end stands
  if (!told && kill_at_ < 0) {
    signal_group(SIGTERM);
    signal_group(SIGCONT);
  }
  kill_at_ = at;
}

void Child::kill_now() {
  signal_group(SIGKILL);
  kill_at_ = monotonic_ms() + kAfterKillMs;
}

void Child::step() {
  if (kill_at_ >= 0 && monotonic_ms() >= kill_at_) kill_now();
}

void Child::read_output(bool all) {
  while (out_fd_ >= 0) {
    char buf[8192];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      out_.append(buf, static_cast<size_t>(got));
      if (!all) return;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
}

void Child::wait(const Wait& rule, bool* timed_out) {
  *timed_out = false;
  const int64_t deadline = rule.limit_ms >= 0 ? monotonic_ms() + rule.limit_ms : -1;
  for (;;) {
    if (ended()) return;
    const int64_t now = monotonic_ms();
    if (deadline >= 0 && now >= deadline && !*timed_out) {
      *timed_out = true;
      end(rule.grace_ms);
    }
    step();
    if (rule.tick) {
      rule.tick(*this);
      if (ended()) return;
    }
    int64_t wait_ms = rule.tick_ms;
    if (kill_at_ >= 0) wait_ms = std::min(wait_ms, kill_at_ - now);
    if (deadline >= 0 && !*timed_out) wait_ms = std::min(wait_ms, deadline - now);
    // Without a pidfd the end is noticed at the next look.
    if (pidfd_ < 0) wait_ms = std::min<int64_t>(wait_ms, 20);
    if (wait_ms < 0) wait_ms = 0;
    struct pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    const nfds_t out_at = n;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    // A signal cuts it short, which is what the callers want.
    int r = poll(fds, n, static_cast<int>(wait_ms));
    if (r > 0 && out_at < n && (fds[out_at].revents & (POLLIN | POLLHUP))) read_output(false);
  }
}

ChildExit Child::reap() {
  ChildExit e;
  if (pid_ <= 0) return e;
  // Nothing of its group outlives it; the unreaped child still holds the
  // group's number, so no other group can have taken it.
  if (own_group_) kill(-pid_, SIGKILL);
  if (before_reap_) before_reap_();
  before_reap_ = nullptr;
  int status = 0;
  wait_reaped(pid_, &status);
  pid_ = -1;
  kill_at_ = -1;
  // What it wrote before it ended is still in the pipe.
  read_output(true);
  if (terminal_) give_terminal(getpgrp());
  terminal_ = false;
  close_fds();
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

void wait_any(const std::vector<Child*>& children, int ms) {
  std::vector<pollfd> fds;
  int64_t wait_ms = ms;
  const int64_t now = monotonic_ms();
  for (Child* c : children) {
    if (c->pidfd() >= 0)
      fds.push_back({c->pidfd(), POLLIN, 0});
    else
      wait_ms = std::min<int64_t>(wait_ms, 20);
    if (c->kill_at() >= 0) wait_ms = std::min(wait_ms, c->kill_at() - now);
  }
  poll(fds.data(), fds.size(), static_cast<int>(wait_ms < 0 ? 0 : wait_ms));
  for (Child* c : children) c->step();
}

}  // namespace host
