#include "host/signal_guard.h"

#include <unistd.h>

namespace host {

SignalGuard::SignalGuard(std::initializer_list<int> signals, void (*handler)(int), Over over,
                         bool restart) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  sa.sa_flags = restart ? SA_RESTART : 0;
  for (int sig : signals) {
    if (count_ == kMax) break;
    Saved& s = saved_[count_++];
    s.sig = sig;
    if (sigaction(sig, nullptr, &s.old) != 0) continue;
    const bool take = over == Over::kAll ||
                      (over == Over::kNotIgnored && s.old.sa_handler != SIG_IGN) ||
                      (over == Over::kDefaultOnly && s.old.sa_handler == SIG_DFL);
    s.installed = take && sigaction(sig, &sa, nullptr) == 0;
  }
}

SignalGuard::~SignalGuard() {
  for (int i = count_ - 1; i >= 0; --i)
    if (saved_[i].installed) sigaction(saved_[i].sig, &saved_[i].old, nullptr);
}

void (*SignalGuard::previous_handler(int sig) const)(int) {
  for (int i = 0; i < count_; ++i) {
    const Saved& s = saved_[i];
    if (s.sig != sig || !s.installed) continue;
    if ((s.old.sa_flags & SA_SIGINFO) || s.old.sa_handler == SIG_DFL || s.old.sa_handler == SIG_IGN)
      return nullptr;
    return s.old.sa_handler;
  }
  return nullptr;
}

namespace {
volatile sig_atomic_t g_exit_instead = 0;
}  // namespace

void end_signals_by_exit(bool on) {
  g_exit_instead = on ? 1 : 0;
}

void end_by_signal(int sig) {
  if (g_exit_instead) _exit(128 + sig);
  struct sigaction dfl {};
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  // Inside its own handler the signal is blocked: let it through now.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);
}

}  // namespace host
