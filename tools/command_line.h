// The command line of vokcmd: "/c" and one simple command, or two joined by
// one "|", each with "<", ">" and ">>" redirections anywhere in it.
//
// Double quotes group (a doubled quote inside quotes is one quote) and hide
// the operators, so a name handed over quoted is never split or redirected.
// Parsing is pure: nothing is looked up or opened here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vokcmd {

// One simple command with its redirections taken out.
struct Stage {
  std::string program;            // first word, quotes removed ("ECHO.x" gives "ECHO")
  std::string tail;               // what follows it, raw (quotes kept), redirections removed
  std::vector<std::string> args;  // the tail split into words, quotes removed
  std::string input;              // target of "<", quotes removed; empty: none
  std::string output;             // target of ">" or ">>"; empty: none
  bool append = false;            // ">>"

  bool operator==(const Stage&) const = default;
};

struct Command {
  std::vector<Stage> stages;  // one, or two for a pipe; empty when error is set
  std::string error;          // why the line is refused; nothing runs then
};

// The command after the "/c" switch (any case, leading blanks skipped).
// False when the text does not begin with the switch.
bool take_switch(std::string_view text, std::string* command);

Command parse_command(std::string_view command);

// "nul" or "nul:", any case: the null device.
bool is_nul_device(std::string_view name);

}  // namespace vokcmd
