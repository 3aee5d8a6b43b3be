#include "host/process.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cmdtail.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"
#include "host/signal_guard.h"

extern char** environ;

namespace host {

namespace {

// When we are being ended ourselves, our children get less than a tool told
// to stop, so that they are gone before whoever ends us loses patience.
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

// While any child runs, the signals are ours; the program's own come back
// with the last child.
std::mutex g_mutex;
int g_running = 0;
std::optional<SignalGuard> g_break_guard, g_end_guard;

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

uint16_t code_of(const ChildExit& e) {
  if (e.exited) return static_cast<uint16_t>(e.code & 0xFF);
  return static_cast<uint16_t>((e.signal == SIGINT ? 0x100 : 0x200) | (e.signal & 0xFF));
}

}  // namespace

std::string comspec() {
  for (char** e = environ; e && *e; ++e) {
    if (strncasecmp(*e, "COMSPEC=", 8) == 0) return std::string(*e + 8);
  }
  return {};
}

int exec_timeout_seconds() {
  return limit_seconds("VOK_EXEC_TIMEOUT", kDefaultExecTimeout);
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
  std::vector<std::string> argv_text;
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
  p->argv_text.push_back(p->path);
  for (std::string& a : split_tail(cut)) p->argv_text.push_back(std::move(a));

  p->tail_var = "VOK_CMDTAIL=" + std::string(cut.c_str());  // the host cannot carry NULs
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VOK_CMDTAIL=", 12) != 0) p->envp.push_back(*e);
  p->envp.push_back(p->tail_var.data());
  p->envp.push_back(nullptr);

  p->cwd = detail::current_host_dir();
  return true;
}

// After the child is reaped (or never ran): the handlers given back with the
// last child; raises a signal that asked us to end while children ran.
void finish(bool with_terminal) {
  (void)with_terminal;           // the child gave the terminal back as it was reaped
  detail::forget_dir_handles();  // the child may have renamed or replaced our directories
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool last = --g_running == 0;
  int end_signal = 0;
  if (last) {
    g_end_guard.reset();
    g_break_guard.reset();
    end_signal = g_end_signal;
    g_end_signal = 0;
    g_break_signal = 0;
  }
  lock.unlock();
  // We were asked to end while the child ran: now that it is gone, end as
  // asked (a handler of the program's own runs instead, if it has one).
  if (end_signal) raise(end_signal);
}

// Starts the prepared child as one of ours: the handlers in place with the
// first, its group in a slot before any signal can look. *with_terminal is
// for finish(). false with nothing left running.
bool start(Prepared& p, bool quiet, Spawned* out, bool* with_terminal) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool first = g_running++ == 0;
  if (first) {
    g_end_signal = 0;
    g_break_signal = 0;
    g_break_guard.emplace(std::initializer_list<int>{SIGINT, SIGQUIT}, on_break,
                          SignalGuard::Over::kAll);
    g_end_guard.emplace(std::initializer_list<int>{SIGTERM, SIGHUP}, on_end);
  }
  // Only a lone child can hold the terminal.
  *with_terminal = !quiet && first && terminal_is_ours();
  lock.unlock();
  ChildSpec spec;
  spec.path = p.path;
  for (const std::string& a : p.argv_text) spec.argv.push_back(a);
  spec.envp = p.envp.data();
  spec.cwd = p.cwd;
  spec.quiet = quiet;
  spec.take_terminal = *with_terminal;
  int* slot = &out->slot;
  spec.on_fork = [slot](pid_t pid) { *slot = take_slot(pid); };
  // Once reaped its group's number may pass to another: no handler may use it.
  spec.before_reap = [slot] {
    if (*slot >= 0) g_groups[*slot].store(0);
    *slot = -1;
  };
  if (out->child.start(spec) == ChildStart::kRunning) return true;
  finish(*with_terminal);
  return false;
}
}  // namespace

uint16_t dos_exec(std::string_view program, std::string_view tail, int limit_seconds) {
  Prepared p;
  if (!prepare(program, tail, &p)) return kStartRefused;
  Spawned s;
  bool with_terminal = false;
  if (!start(p, false, &s, &with_terminal)) return kStartRefused;
  Child::Wait rule;
  if (limit_seconds > 0) rule.limit_ms = int64_t{limit_seconds} * 1000;
  bool ended = false;
  rule.tick = [&ended](Child& c) {
    // The handler has told the group already.
    if (g_end_signal && !ended) {
      ended = true;
      c.end(kOwnEndGraceMs, true);
    }
  };
  bool timed_out = false;
  s.child.wait(rule, &timed_out);
  const ChildExit e = s.child.reap();
  finish(with_terminal);
  return ended || timed_out ? kChildEnded : code_of(e);
}

uint16_t dos_spawn(std::string_view program, std::string_view tail, Spawned* out) {
  out->child = Child();
  out->slot = -1;
  Prepared p;
  if (!prepare(program, tail, &p)) return kStartRefused;
  bool with_terminal = false;
  return start(p, true, out, &with_terminal) ? 0 : kStartRefused;
}

bool dos_reap(Spawned* s, uint16_t* code) {
  if (!s->child.running()) return false;
  s->child.step();
  if (!s->child.ended()) return false;
  *code = code_of(s->child.reap());
  finish(false);
  return true;
}

void dos_stop(Spawned& s, int64_t grace_ms) {
  if (grace_ms <= 0)
    s.child.kill_now();
  else
    s.child.end(grace_ms);
}

int dos_signal_pending() {
  return g_end_signal ? static_cast<int>(g_end_signal) : static_cast<int>(g_break_signal);
}

}  // namespace host
