// The self-configuring installer: asks for the tester and the three
// directories and writes them into VOKTERM.EXE's own block.
#pragma once
#include <string>
#include <string_view>

namespace vok::term {

[[noreturn]] void run_installer();
void locate_tester();
// which: "source", "passdir" or "faildir".
void ask_directory(std::string_view which);
void review_settings();
void write_block();

// DOS FSearch on the host: the name itself, then each directory of the
// host's PATH (":"-separated host directories). The first place that holds a
// file (not a directory) of that name, or empty.
std::string search_file(std::string_view name);
// The one-line example of a directory prompt.
std::string example_line(std::string_view dir);

}  // namespace vok::term
