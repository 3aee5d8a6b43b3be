// Starting outside programs: directly, or through the command interpreter.
#pragma once
#include <cstdint>
#include <string_view>

namespace vok {

// Starts the program (first 79 characters of path) with the command tail
// (first 126 characters of args; callers begin it with a blank), waits, and
// returns the 16-bit exit code. A refused start returns host::kStartRefused.
// The child is bounded by VOK_EXEC_TIMEOUT, or by `limit_seconds`
// (host::kNoTimeLimit: not at all); one that runs past it is ended and
// returns host::kChildEnded.
uint16_t run_program(std::string_view path, std::string_view args);
uint16_t run_program(std::string_view path, std::string_view args, int limit_seconds);

// Called with the program's path and its limit when a child ran past its
// limit and was ended (the tester logs it; the runner itself says nothing).
void on_child_ended(void (*note)(std::string_view program, int limit_seconds));

// COMSPEC (looked up without regard to case at every call) with " /c " + command.
uint16_t run_shell(std::string_view command);

}  // namespace vok
