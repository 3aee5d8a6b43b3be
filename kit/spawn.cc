// Starting Debian's tools: fork and exec with an argv vector, never a shell.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "host/env_number.h"
#include "kit/kit.h"

// Rights newer than the build host's headers; the kernel reports its ABI.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace kit {

namespace {

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) {
  g_signal = sig;
}

// How long one tool may run. Some tools loop forever when a question meets end
// of input; a board must not hang on them.
int timeout_ms() {
  // Not a whole number of seconds up to a week: the default, never a limit
  // that overflows into none or into an instant kill.
  int64_t s;
  if (host::env_number("VOK_KIT_TIMEOUT", &s) && s > 0 && s <= 7 * 24 * 3600)
    return static_cast<int>(s) * 1000;
  return 900 * 1000;
}

// Confines the child's writes to one directory (Landlock). True when the
// confinement holds; a kernel without Landlock leaves the private directory
// and the checks.
bool confine_writes(const std::string& dir) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                     LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  struct landlock_ruleset_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.handled_access_fs = handled;
  int rs = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (rs < 0) return false;
  struct landlock_path_beneath_attr beneath;
  std::memset(&beneath, 0, sizeof beneath);
  beneath.allowed_access = handled;
  beneath.parent_fd = open(dir.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (beneath.parent_fd < 0) {
    close(rs);
    return false;
  }
  bool ok = syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
  close(beneath.parent_fd);
  // Tools write their chatter to /dev/null.
  beneath.allowed_access = file_rights;
  beneath.parent_fd = open("/dev/null", O_PATH | O_CLOEXEC);
  if (beneath.parent_fd >= 0) {
    syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    close(beneath.parent_fd);
  }
  ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
       syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  close(rs);
  return ok;
}

[[noreturn]] void child(const ToolRun& run, int out_fd, int report_fd, pid_t parent) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A stand-in that is killed takes its Debian tool along.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (run.own_group) setpgid(0, 0);
  if (run.file_size_limit > 0) {
    struct rlimit lim = {static_cast<rlim_t>(run.file_size_limit),
                         static_cast<rlim_t>(run.file_size_limit)};
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
    setrlimit(RLIMIT_CORE, &none);  // SIGXFSZ would dump one
  }
  if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(127);
  int in = open(run.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || dup2(in, 0) < 0) _exit(127);
  if (out_fd >= 0) {
    if (dup2(out_fd, 1) < 0) _exit(127);
  } else if (run.stdout_null) {
    int n = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (n < 0 || dup2(n, 1) < 0) _exit(127);
  }
  if (run.stderr_null) {
    int n = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (n < 0 || dup2(n, 2) < 0) _exit(127);
  } else if (run.stderr_to_out && out_fd >= 0 && dup2(out_fd, 2) < 0) {
    _exit(127);
  }
  if (!run.confine_to.empty() && !confine_writes(run.confine_to) && run.confine_required) {
    char c = 'U';
    if (write(report_fd, &c, 1) < 0) _exit(126);
    _exit(126);
  }
  std::vector<char*> av;
  for (const std::string& a : run.argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  execvp(av[0], av.data());
  _exit(127);
}

}  // namespace

bool landlock_available() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

bool run_edit_tool(ToolRun run) {
  run.capture = true;
  ToolResult r = run_tool(run);
  if (!r.ok()) {
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fflush(stdout);
  }
  return r.ok();
}

int pending_signal() {
  return g_signal;
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void end_by_pending_signal() {
  int sig = g_signal ? g_signal : SIGTERM;
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

ToolResult run_tool(const ToolRun& run) {
  ToolResult res;
  if (run.argv.empty()) return res;
  int pipefd[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (run.capture && pipe2(pipefd, O_CLOEXEC) != 0) return res;
  if (run.confine_required && pipe2(report, O_CLOEXEC) != 0) {
    if (pipefd[0] >= 0) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return res;
  }
  fflush(stdout);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {pipefd[0], pipefd[1], report[0], report[1]})
      if (fd >= 0) close(fd);
    return res;
  }
  if (pid == 0) child(run, pipefd[1], report[1], parent);
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (run.own_group) setpgid(pid, pid);  // either side may win the race
  if (report[0] >= 0) {
    // The write end closes at exec; a byte means the confinement failed.
    close(report[1]);
    char c;
    ssize_t n;
    while ((n = read(report[0], &c, 1)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == 1) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pipefd[0] >= 0) close(pipefd[0]);
      res.unconfined = true;
      return res;
    }
  }
  res.started = true;
  const pid_t target = run.own_group ? -pid : pid;

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int64_t deadline = host::monotonic_ms() + timeout_ms();
  // Without a pidfd the end is noticed at the next tick.
  const int tick = run.watch || pidfd < 0 ? 20 : 60000;
  int status = 0;
  bool ended = false;
  bool forwarded = false;
  int out_fd = pipefd[0];
  for (;;) {
    struct pollfd fds[2];
    int n = 0;
    int out_at = -1;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (out_fd >= 0) {
      out_at = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    int64_t left = deadline - host::monotonic_ms();
    if (left <= 0) {
      kill(target, SIGKILL);
      res.timed_out = true;
      break;
    }
    int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left > tick ? tick : left));
    if (r < 0 && errno != EINTR) break;
    // Ctrl-Break reaches a tool of its own group through the kit.
    if (run.own_group && g_signal != 0 && !forwarded) {
      kill(target, g_signal);
      forwarded = true;
    }
    if (r > 0 && out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP))) {
      char buf[8192];
      ssize_t got = read(out_fd, buf, sizeof buf);
      if (got > 0) {
        res.out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(out_fd);
        out_fd = -1;
      }
    }
    if (pidfd < 0 || (r > 0 && (fds[0].revents & POLLIN))) {
      siginfo_t info;
      info.si_pid = 0;
      // Not reaped yet, so the group's number cannot pass to another.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        ended = true;
        break;
      }
    }
    if (run.watch && !run.watch(pid)) {
      kill(target, SIGKILL);
      res.stopped = true;
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (run.own_group) {
    // Anything the tool left running goes with it.
    if (!ended) {
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
    }
    kill(target, SIGKILL);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What the tool wrote before it ended is still in the pipe.
  if (out_fd >= 0) {
    char buf[8192];
    ssize_t got;
    while ((got = read(out_fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) res.out.append(buf, static_cast<size_t>(got));
    }
    close(out_fd);
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace kit
