// The one way this host starts a child program and bounds it. Every start
// of the programs and the kit goes through here: EXEC of a DOS program, a
// Debian tool under a kit stand-in, the testers of a parallel batch.
//
// The contract:
//   - a child that shares our memory until its exec (posix_spawn's way: no
//     copy of our pages), then execve (or a PATH search), never a shell. A
//     pre-exec hook therefore changes nothing but its own locals. A start the host
//     refuses (no such program, a pre-exec hook that failed) is told apart
//     from the child's own exit code through a close-on-exec pipe.
//   - The child leads a process group of its own (unless told not to) and
//     dies with us (PDEATHSIG): whatever it starts can be ended with it.
//   - It starts with SIGINT, SIGQUIT and SIGPIPE at their defaults, SIGTERM
//     and SIGHUP too unless we were started ignoring them, and no signal
//     blocked.
//   - One kill rule: a child to be ended gets SIGTERM (and SIGCONT, should it
//     be stopped) for its group, and SIGKILL once its grace is over. A time
//     limit runs out into that rule.
//   - One timeout rule: limit_seconds() below.
//   - Once it has ended, nothing of its group outlives it, and it is reaped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

// A time limit in whole seconds from the environment: `var` when it is a
// positive number up to a week, else `fallback`. Never one that would
// overflow into no limit or into an instant kill.
int limit_seconds(const char* var, int fallback);

// A tool told to stop gets this long to tidy up before it is killed.
inline constexpr int64_t kEndGraceMs = 2000;

struct ChildSpec {
  std::string path;  // the program; with search_path a bare name is looked up in PATH
  bool search_path = false;
  std::vector<std::string> argv;  // argv[0] included
  char* const* envp = nullptr;    // NAME=VALUE each, null-ended; null: this process's environment
  std::string cwd;                // empty: ours

  enum class Stream { kInherit, kNull, kCapture };
  std::string stdin_path;  // empty: inherited (with quiet: /dev/null)
  Stream out = Stream::kInherit, err = Stream::kInherit;
  bool quiet = false;  // stdin, stdout and stderr on /dev/null

  bool own_group = true;
  bool take_terminal = false;   // the group becomes the terminal's foreground while it runs
  int64_t file_size_limit = 0;  // RLIMIT_FSIZE (and no core dump) when above 0
  // Runs in the child just before the exec; false refuses the start.
  std::function<bool()> pre_exec;
  // Runs in the parent right after the fork, before any signal can reach
  // us, so that a handler can know the child from its first moment.
  std::function<void(pid_t)> on_fork;
  // Runs in the parent just before it is reaped, while its number is still
  // its own (the counterpart of on_fork).
  std::function<void()> before_reap;
};

enum class ChildStart { kRunning, kRefused, kHookFailed };

struct ChildExit {
  bool exited = false;  // it ended by exit(); code holds its status
  int code = -1;
  int signal = 0;  // the signal that ended it, else 0
};

class Child {
 public:
  Child() = default;
  // A child still running is killed with its group and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;

  // On kRefused or kHookFailed nothing is left running or unreaped.
  ChildStart start(const ChildSpec& spec);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }  // readable once it has ended; -1 where the kernel has none

  // True once it has ended (not yet reaped: its group's number is still ours).
  bool ended();
  // The kill rule: SIGTERM and SIGCONT to its group now (unless `told`:
  // someone did already), SIGKILL `grace_ms` later. An earlier end stands.
  void end(int64_t grace_ms, bool told = false);
  void kill_now();
  void signal_group(int sig);
  bool ending() const { return kill_at_ >= 0; }
  int64_t kill_at() const { return kill_at_; }  // monotonic ms of the pending SIGKILL, or -1

  // Waits until it has ended, reading what it writes to a captured stream.
  // Past `limit_ms` (-1: none) it is ended by the kill rule, and
  // *timed_out is set. `tick` runs at least every `tick_ms` and may end it.
  struct Wait {
    int64_t limit_ms = -1;
    int64_t grace_ms = kEndGraceMs;
    int tick_ms = 1000;
    std::function<void(Child&)> tick;
  };
  void wait(const Wait& rule, bool* timed_out);
  // Applies a pending SIGKILL whose grace is over; reads captured output.
  // For callers that wait on several children at once.
  void step();

  // Ends what is left of its group, reaps it, and reads the rest of its
  // output. The child must have ended (ended() or wait()).
  ChildExit reap();
  std::string& output() { return out_; }

 private:
  void read_output(bool all);
  void close_fds();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  bool own_group_ = true;
  bool terminal_ = false;
  int64_t kill_at_ = -1;
  std::function<void()> before_reap_;
  std::string out_;
};

// Waits up to `ms` for one of `children` to end, applying their kill rules
// meanwhile; cut short by a signal.
void wait_any(const std::vector<Child*>& children, int ms);

}  // namespace host
