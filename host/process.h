// Starting a child the DOS way: EXEC with a program name and a command tail,
// then the 16-bit exit code.
#pragma once
#include <cstdint>
#include <string_view>

namespace host {

// The value of a start the host refused (no such program, not executable, no
// COMSPEC). No child produces it, and it is neither 0, 5 nor 10, so a missing
// scanner can never pass an upload.
inline constexpr uint16_t kStartRefused = 0xFFFF;

// Runs the program (a DOS or host path, first 79 characters; a bare name is
// looked for in the current directory only) with the command tail (first 126
// characters). The child gets argv split from the tail and the tail itself in
// VOK_CMDTAIL, starts in the host directory of the DOS current directory, and
// inherits stdin, stdout and stderr. Result: low byte the child's status, high
// byte 1 when SIGINT ended it (Ctrl-Break), 2 for any other signal.
uint16_t dos_exec(std::string_view program, std::string_view tail);

}  // namespace host
