// vokcmd, the command interpreter that COMSPEC names: runs one parsed command
// line the way COMMAND.COM /c would, without ever handing text to a shell.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tools/command_line.h"

namespace vokcmd {

// The built-ins; each writes its DOS report to stdout (so "> nul" hides it)
// and returns 0 on success, 1 on failure.
int builtin_echo(std::string_view tail);
int builtin_copy(const std::vector<std::string>& args);
int builtin_ren(const std::vector<std::string>& args);

// The name to hand to host::dos_exec for a command's first word: a DOS or
// host path as found (trying .COM and .EXE when it has no extension), or a
// bare name from the current directory, then PATH (names matched without
// regard to case). Empty when nothing matches.
std::string find_program(std::string_view name);

// Runs a parsed command; the result is the interpreter's exit status.
int run_command(const Command& cmd);

// The whole program: the command from VOK_CMDTAIL (the exact DOS tail) when
// it is set, else from argv joined by blanks.
int vokcmd_main(int argc, char** argv);

}  // namespace vokcmd
