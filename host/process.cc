// EXEC on the host: fork and execve, never a shell. The child learns of a
// failed execve through a close-on-exec pipe, so a refused start can never be
// mistaken for a child's own exit code.
//
// Every child is bounded. It leads its own process group, so a tool and
// whatever it starts can be ended together; it dies with us (PDEATHSIG), so a
// tester that is killed leaves nothing running; and it has a time limit.
#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/cmdtail.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"
#include "host/env_number.h"

extern char** environ;

namespace host {

namespace {

// A tool told to stop gets this long to tidy up before it is killed.
constexpr int64_t kGraceMs = 2000;
// When we are being ended ourselves, our children get less, so that they are
// gone before whoever ends us loses patience with us.
constexpr int64_t kOwnEndGraceMs = 1000;

// The running children's process groups, for the signal handlers. A few
// threads may each run one child.
constexpr int kSlots = 32;
std::atomic<pid_t> g_groups[kSlots];
volatile sig_atomic_t g_end_signal = 0;
volatile sig_atomic_t g_break_signal = 0;

void to_children(int sig) {
  for (auto& g : g_groups) {
    pid_t p = g.load();
    if (p > 0) kill(-p, sig);
  }
}

// Ctrl-Break belongs to the child while it runs, as under DOS: it reaches the
// child's group (directly, when the child holds the terminal) and not us.
void on_break(int sig) {
  int saved = errno;
  g_break_signal = sig;
  to_children(sig);
  errno = saved;
}

// Being ended (SIGTERM, SIGHUP): the children are told first, and we end
// once they are gone.
void on_end(int sig) {
  int saved = errno;
  g_end_signal = sig;
  to_children(SIGTERM);
  to_children(SIGCONT);
  errno = saved;
}

constexpr int kBreakSignals[] = {SIGINT, SIGQUIT};
constexpr int kEndSignals[] = {SIGTERM, SIGHUP};

std::mutex g_mutex;
int g_running = 0;
struct sigaction g_saved[4];

void install_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_break;
  int i = 0;
  for (int sig : kBreakSignals) sigaction(sig, &sa, &g_saved[i++]);
  sa.sa_handler = on_end;
  for (int sig : kEndSignals) {
    sigaction(sig, nullptr, &g_saved[i]);
    // A signal the program was started ignoring stays ignored.
    if (g_saved[i].sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    ++i;
  }
}

void restore_handlers() {
  int i = 0;
  for (int sig : kBreakSignals) sigaction(sig, &g_saved[i++], nullptr);
  for (int sig : kEndSignals) sigaction(sig, &g_saved[i++], nullptr);
}

int take_slot(pid_t pid) {
  for (int i = 0; i < kSlots; ++i) {
    pid_t none = 0;
    if (g_groups[i].compare_exchange_strong(none, pid)) return i;
  }
  return -1;
}

// With the terminal ours, the child's group takes it, so that it may read
// keys and Ctrl-C reaches it; we take it back afterwards.
bool terminal_is_ours() {
  return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void give_terminal(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(STDIN_FILENO, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

uint16_t code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint16_t>(info.si_status & 0xFF);
  int sig = info.si_status;
  return static_cast<uint16_t>((sig == SIGINT ? 0x100 : 0x200) | (sig & 0xFF));
}

// Waits for the child, ending its group past the deadline. On return the
// child has ended and is not yet reaped, so its group id cannot be reused.
bool wait_bounded(pid_t pid, int limit_seconds, siginfo_t* info) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int64_t start = monotonic_ms();
  int64_t deadline = limit_seconds > 0 ? start + int64_t{limit_seconds} * 1000 : -1;
  int64_t kill_at = -1;  // after the grace, SIGKILL
  bool ended = false;
  bool told_end = false;
  for (;;) {
    std::memset(info, 0, sizeof *info);
    if (waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info->si_pid == pid)
      break;
    const int64_t now = monotonic_ms();
    if (g_end_signal && !told_end) {
      // The handler has told the group already.
      told_end = true;
      ended = true;
      int64_t at = now + kOwnEndGraceMs;
      if (kill_at < 0 || at < kill_at) kill_at = at;
    }
    if (deadline >= 0 && now >= deadline && kill_at < 0) {
      ended = true;
      kill(-pid, SIGTERM);
      kill(-pid, SIGCONT);
      kill_at = now + kGraceMs;
    }
    if (kill_at >= 0 && now >= kill_at) {
      kill(-pid, SIGKILL);
      kill_at = now + 60 * 1000;  // nothing resists SIGKILL; just wait
    }
    int64_t next = -1;
    if (kill_at >= 0)
      next = kill_at;
    else if (deadline >= 0)
      next = deadline;
    int wait_ms = next < 0 ? 1000 : static_cast<int>(std::min<int64_t>(next - now, 1000));
    if (wait_ms < 0) wait_ms = 0;
    if (pidfd >= 0) {
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      poll(&p, 1, wait_ms);  // a signal cuts it short, which is what we want
    } else {
      delay_ms(wait_ms < 20 ? wait_ms : 20);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

}  // namespace

int exec_timeout_seconds() {
  int64_t s;
  if (env_number("VOK_EXEC_TIMEOUT", &s) && s > 0 && s <= 7 * 24 * 3600) return static_cast<int>(s);
  return kDefaultExecTimeout;
}

bool cut_inside_name(std::string_view tail) {
  std::string whole, left;
  if (!word_at_cut(tail, &whole, &left)) return false;
  if (looks_like_file(whole)) return true;
  // A bare name without an extension is a name when it names an entry.
  for (const std::string* w : {&whole, &left}) {
    std::string path;
    struct stat st;
    if (!w->empty() && dos_resolve(*w, &path) == 0 && lstat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

namespace {

// What a start needs, made before anything is forked.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string tail_var;
  std::vector<char*> envp;
  std::string cwd;
};

bool prepare(std::string_view program, std::string_view tail, Prepared* p) {
  std::string prog(program.substr(0, kMaxProgramPath));
  if (prog.empty() || prog.find('\0') != std::string::npos) return false;
  if (dos_resolve(prog, &p->path) != 0) return false;
  // The program itself may be a symlink (the kit's stand-ins are); its own
  // path stays argv[0] so a multi-call binary knows its role.
  struct stat st;
  if (stat(p->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(p->path.c_str(), X_OK) != 0)
    return false;
  if (cut_inside_name(tail)) return false;

  const std::string cut = cut_tail(tail);
  p->args = split_tail(cut);
  p->argv.push_back(p->path.data());
  for (std::string& a : p->args) p->argv.push_back(a.data());
  p->argv.push_back(nullptr);

  p->tail_var = "VOK_CMDTAIL=" + std::string(cut.c_str());  // the host cannot carry NULs
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VOK_CMDTAIL=", 12) != 0) p->envp.push_back(*e);
  p->envp.push_back(p->tail_var.data());
  p->envp.push_back(nullptr);

  p->cwd = detail::current_host_dir();
  return true;
}

// Forks and execs. The child is running (or was refused, *refused then) on
// return; *slot and *with_terminal are for finish().
// -2: nothing was started and nothing needs finish().
pid_t start(Prepared& p, bool quiet, bool* with_terminal, int* slot, bool* refused) {
  *refused = true;
  *slot = -1;
  *with_terminal = false;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -2;

  std::unique_lock<std::mutex> lock(g_mutex);
  const bool first = g_running++ == 0;
  if (first) {
    g_end_signal = 0;
    g_break_signal = 0;
    install_handlers();
  }
  // Only a lone child can hold the terminal.
  *with_terminal = !quiet && first && terminal_is_ours();
  const bool take_terminal = *with_terminal;
  // The child must not run before its slot is filled, or a signal could miss it.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old_mask);
  std::fflush(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (take_terminal) tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is blocked here
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int err = 0;
    if (getppid() != parent) _exit(127);
    if (quiet) {
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0) err = errno;
      for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    // Our own end handlers are not the child's; what we were started ignoring, it ignores too.
    for (int sig : kEndSignals) {
      struct sigaction cur {};
      if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_IGN)
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (err == 0 && !p.cwd.empty() && chdir(p.cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      execve(p.path.c_str(), p.argv.data(), p.envp.data());
      err = errno;
    }
    ssize_t w = ::write(pipefd[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, pid);  // whichever of us comes first
    if (take_terminal) give_terminal(pid);
    *slot = take_slot(pid);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  lock.unlock();
  ::close(pipefd[1]);
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    *refused = n > 0;
  }
  ::close(pipefd[0]);
  return pid;
}

// After the child has ended (not yet reaped): its group is ended, the child
// reaped, the handlers given back with the last child; raises a signal that
// asked us to end while children ran.
int finish(pid_t pid, int slot, bool with_terminal, int* status) {
  int r = -1;
  if (pid > 0) {
    // Nothing of the child's group outlives it; the unreaped child still
    // holds the group's id, so no handler may use that id once it is reaped.
    kill(-pid, SIGKILL);
    if (slot >= 0) g_groups[slot].store(0);
    do {
      r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
  }
  detail::forget_dir_handles();  // the child may have renamed or replaced our directories

  std::unique_lock<std::mutex> lock(g_mutex);
  if (with_terminal) give_terminal(getpgrp());
  const bool last = --g_running == 0;
  int end_signal = 0;
  if (last) {
    restore_handlers();
    end_signal = g_end_signal;
    g_end_signal = 0;
    g_break_signal = 0;
  }
  lock.unlock();
  // We were asked to end while the child ran: now that it is gone, end as
  // asked (a handler of the program's own runs instead, if it has one).
  if (end_signal) raise(end_signal);
  return r;
}

}  // namespace

uint16_t dos_exec(std::string_view program, std::string_view tail, int limit_seconds) {
  Prepared p;
  if (!prepare(program, tail, &p)) return kStartRefused;
  bool with_terminal = false, refused = true;
  int slot = -1;
  const pid_t pid = start(p, false, &with_terminal, &slot, &refused);
  if (pid == -2) return kStartRefused;
  uint16_t result = kStartRefused;
  siginfo_t info;
  bool ended = false;
  if (pid > 0) ended = wait_bounded(pid, limit_seconds, &info);
  int status = 0;
  const int r = finish(pid, slot, with_terminal, &status);
  if (pid > 0 && !refused && r == pid) result = ended ? kChildEnded : code_of(info);
  return result;
}

uint16_t dos_spawn(std::string_view program, std::string_view tail, Spawned* out) {
  *out = Spawned();
  Prepared p;
  if (!prepare(program, tail, &p)) return kStartRefused;
  bool with_terminal = false, refused = true;
  int slot = -1;
  const pid_t pid = start(p, true, &with_terminal, &slot, &refused);
  if (pid == -2) return kStartRefused;
  if (pid < 0 || refused) {
    int status = 0;
    if (pid > 0) {
      siginfo_t info;
      wait_bounded(pid, kNoTimeLimit, &info);
    }
    finish(pid, slot, false, &status);
    return kStartRefused;
  }
  out->pid = pid;
  out->slot = slot;
  out->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return 0;
}

bool dos_reap(Spawned* s, uint16_t* code) {
  if (s->pid <= 0) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != s->pid)
    return false;
  int status = 0;
  finish(s->pid, s->slot, false, &status);
  if (s->pidfd >= 0) ::close(s->pidfd);
  *code = code_of(info);
  *s = Spawned();
  return true;
}

void dos_stop(const Spawned& s, bool hard) {
  if (s.pid <= 0) return;
  if (hard) {
    kill(-s.pid, SIGKILL);
    return;
  }
  kill(-s.pid, SIGTERM);
  kill(-s.pid, SIGCONT);
}

int dos_signal_pending() {
  return g_end_signal ? static_cast<int>(g_end_signal) : static_cast<int>(g_break_signal);
}

}  // namespace host
