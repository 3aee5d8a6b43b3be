// Signal actions of our own, for as long as a guard lives. A guard installs
// one handler for a few signals and, when it goes away, puts back exactly the
// actions that were there before it: a program that runs children, watches a
// caller's line or keeps a terminal in raw mode takes signals over for that
// while, and leaves them as it found them.
//
// Which actions a guard replaces is its rule:
//   kAll         every one (Ctrl-Break belongs to us while a DOS child runs);
//   kNotIgnored  all but a signal the program was started ignoring, which
//                stays ignored (a board that ignores SIGHUP keeps it so);
//   kDefaultOnly only those still at their default, so that an earlier
//                guard's handler stays in force (the terminal's).
#pragma once
#include <signal.h>

#include <initializer_list>

namespace host {

class SignalGuard {
 public:
  enum class Over { kAll, kNotIgnored, kDefaultOnly };
  // `restart`: system calls the signal cuts short are restarted (SA_RESTART).
  SignalGuard(std::initializer_list<int> signals, void (*handler)(int),
              Over over = Over::kNotIgnored, bool restart = false);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // For a handler that hands a signal on: the handler that was in force for
  // `sig` before this guard when it was one of the program's own, else null.
  // Safe in a signal handler.
  void (*previous_handler(int sig) const)(int);

 private:
  static constexpr int kMax = 8;
  struct Saved {
    int sig = 0;
    bool installed = false;
    struct sigaction old {};
  };
  Saved saved_[kMax];
  int count_ = 0;
};

// Ends this process by `sig` as if it had no handler for it (the default
// action), from a handler or from anywhere. Safe in a signal handler. After
// end_signals_by_exit(true) it exits with 128 + sig instead: a parent that
// reads only the exit status (WEXITSTATUS of a signal death is 0) must not
// take a killed run for a passed one.
[[noreturn]] void end_by_signal(int sig);
void end_signals_by_exit(bool on);

}  // namespace host
