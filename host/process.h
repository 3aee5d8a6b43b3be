// Starting a child the DOS way: EXEC with a program name and a command tail,
// then the 16-bit exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/child.h"

namespace host {

// The value of a start the host refused (no such program, not executable, no
// COMSPEC, a tail whose cut would fall inside a file name). No child produces
// it, and it is neither 0, 5 nor 10, so a missing scanner can never pass an
// upload.
inline constexpr uint16_t kStartRefused = 0xFFFF;

// The value of a child the host ended: it ran past its time limit, or we were
// being ended ourselves. Like a refused start it is no child's own code and
// neither 0, 5 nor 10, so it fails every stage and passes no scan.
inline constexpr uint16_t kChildEnded = 0xFFFE;

// How long a child may run when VOK_EXEC_TIMEOUT does not say: enough for a
// tool to read, unpack or scan several gigabytes on a slow disk, and longer
// than the kit's own bound on each Debian tool it calls.
inline constexpr int kDefaultExecTimeout = 1800;
inline constexpr int kNoTimeLimit = 0;

// COMSPEC, looked up without regard to case as DOS does ("" when unset).
std::string comspec();

// VOK_EXEC_TIMEOUT by the one timeout rule (host::limit_seconds), else the default.
int exec_timeout_seconds();

// True when the 126-character cut would end the tail inside a file name: a
// word shaped like one, or one that names an entry, whole or as cut. Such a
// command is never started; what is left could name another file.
bool cut_inside_name(std::string_view tail);

// Runs the program (a DOS or host path, first 79 characters; a bare name is
// looked for in the current directory only) with the command tail (first 126
// characters). The child gets argv split from the tail and the tail itself in
// VOK_CMDTAIL, starts in the host directory of the DOS current directory, and
// inherits stdin, stdout and stderr. Result: low byte the child's status, high
// byte 1 when SIGINT ended it (Ctrl-Break), 2 for any other signal.
//
// The child leads a process group of its own (the terminal's foreground while
// it runs, when we had it), and nothing of that group outlives the call:
// whatever the child left running is ended when it ends. Past `limit_seconds`
// (kNoTimeLimit: none) the group is ended and the call returns kChildEnded.
uint16_t dos_exec(std::string_view program, std::string_view tail, int limit_seconds);
inline uint16_t dos_exec(std::string_view program, std::string_view tail) {
  return dos_exec(program, tail, exec_timeout_seconds());
}

// dos_exec in halves, for a batch that runs several children at once from one
// thread. The child starts as dos_exec starts it, but with stdin, stdout and
// stderr on /dev/null and never holding the terminal, and with no time limit
// of ours. 0, or kStartRefused with nothing running.
struct Spawned {
  Child child;
  int slot = -1;  // its group's place among those the signal handlers reach
};
uint16_t dos_spawn(std::string_view program, std::string_view tail, Spawned* out);
// Never blocks: false while the child runs; else its exit code as dos_exec
// gives it, nothing of its group left running, and *s emptied. A pending
// SIGKILL of dos_stop whose grace is over is sent here.
bool dos_reap(Spawned* s, uint16_t* code);
// Ends the child's group by the kill rule (host/child.h) with `grace_ms`,
// or kills it now (0); dos_reap tells when it has ended.
void dos_stop(Spawned& s, int64_t grace_ms);
// A signal that reached us while children ran and was handed to them: an end
// signal (SIGTERM, SIGHUP) or Ctrl-Break (SIGINT, SIGQUIT); 0 for none. It is
// forgotten when the last child is reaped, when an end signal is raised again.
int dos_signal_pending();

}  // namespace host
