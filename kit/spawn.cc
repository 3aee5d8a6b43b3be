// Starting Debian's tools: the host's child runner with an argv vector, never
// a shell, and their writes confined by Landlock where the kernel has it.
#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/child.h"
#include "host/signal_guard.h"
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

// How long one tool may run, unless VOK_KIT_TIMEOUT says. Some tools loop
// forever when a question meets end of input; a board must not hang on them.
constexpr int kDefaultTimeout = 900;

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
  // For the stand-in's whole life.
  static host::SignalGuard guard({SIGINT, SIGTERM}, on_signal, host::SignalGuard::Over::kAll);
}

void end_by_pending_signal() {
  host::end_by_signal(g_signal ? g_signal : SIGTERM);
}

ToolResult run_tool(const ToolRun& run) {
  ToolResult res;
  if (run.argv.empty()) return res;
  host::ChildSpec spec;
  spec.path = run.argv[0];
  spec.search_path = true;
  spec.argv = run.argv;
  spec.cwd = run.cwd;
  spec.stdin_path = run.stdin_path.empty() ? "/dev/null" : run.stdin_path;
  using Stream = host::ChildSpec::Stream;
  spec.out = run.capture ? Stream::kCapture : run.stdout_null ? Stream::kNull : Stream::kInherit;
  spec.err = run.stderr_null                    ? Stream::kNull
             : run.stderr_to_out && run.capture ? Stream::kCapture
                                                : Stream::kInherit;
  spec.own_group = run.own_group;
  spec.file_size_limit = run.file_size_limit;
  if (!run.confine_to.empty()) {
    spec.pre_exec = [&run] { return confine_writes(run.confine_to) || !run.confine_required; };
  }
  host::Child child;
  switch (child.start(spec)) {
    case host::ChildStart::kRunning:
      break;
    case host::ChildStart::kHookFailed:
      res.unconfined = true;
      return res;
    case host::ChildStart::kRefused:
      // As a shell reports a program it cannot run.
      res.started = true;
      res.exit_code = 127;
      return res;
  }
  res.started = true;
  host::Child::Wait rule;
  rule.limit_ms = int64_t{host::limit_seconds("VOK_KIT_TIMEOUT", kDefaultTimeout)} * 1000;
  if (run.watch) rule.tick_ms = 20;
  bool forwarded = false;
  rule.tick = [&](host::Child& c) {
    // Ctrl-Break reaches a tool of its own group through the kit.
    if (run.own_group && g_signal != 0 && !forwarded) {
      c.signal_group(g_signal);
      forwarded = true;
    }
    if (run.watch && !res.stopped && !run.watch(c.pid())) {
      c.kill_now();
      res.stopped = true;
    }
  };
  child.wait(rule, &res.timed_out);
  const host::ChildExit e = child.reap();
  res.out = std::move(child.output());
  if (e.exited)
    res.exit_code = e.code;
  else
    res.signal = e.signal;
  return res;
}

}  // namespace kit
