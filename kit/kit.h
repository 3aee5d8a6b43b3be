// The kit: stand-ins for the DOS tools the tester starts (ZIP.EXE, UNZIP.EXE,
// ARJ.EXE, ...). Each reads the DOS-style switches it is given, maps DOS paths
// through the host layer and runs Debian's real archiver or ClamAV with an argv
// vector, never through a shell.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// Exit codes the tester reads: integrity 0 / 5 / other, extraction 0 / other,
// scan 0 / other.
inline constexpr int kPass = 0;
inline constexpr int kFail = 1;
inline constexpr int kDiskError = 5;

// ---- pure helpers (no I/O) ----

// An archive entry as a lister reported it.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// True when extracting the name cannot leave the extraction directory: not
// empty, not absolute, no drive letter, no ".." part (split on "/" and "\").
bool entry_name_safe(std::string_view name);

// Parses `7z l -slt` output. False (fail closed) when a line after the entry
// separator is not "Key = Value", or no entry block is well formed.
// type_out receives the archive's "Type" from the header block.
bool parse_7z_listing(std::string_view out, std::vector<Entry>* entries, std::string* type_out);

// Parses `lsar -j` output: every "XADFileName" string, plus the link and
// directory flags. False when the JSON is not what lsar writes.
bool parse_lsar_json(std::string_view out, std::vector<Entry>* entries,
                     std::vector<int>* arc_methods);

// DOS wildcard match, case-insensitive: "*" any run, "?" one character,
// "*.*" everything. A pattern without a path separator is matched against the
// last part of the name.
bool dos_name_match(std::string_view pattern, std::string_view name);

// ---- process running ----

struct ToolRun {
  std::vector<std::string> argv;
  std::string cwd;                       // empty: the current directory
  std::string stdin_path = "/dev/null";  // the tools must never wait for a key
  bool stdout_null = false;
  bool capture = false;  // stdout into ToolResult::out
  bool stderr_null = false;
  std::string confine_to;  // writes allowed only below this directory
};

struct ToolResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // the tool's status when it ended normally
  int signal = 0;      // the signal that ended it, else 0
  bool refused = false;  // the kit refused what the tool produced
  std::string out;
  bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0 && !refused; }
};

ToolResult run_tool(const ToolRun& run);
// Runs a listing tool quietly; false unless it ran clean. Its output lines
// (without their line ends) go to *lines.
bool tool_lines(std::vector<std::string> argv, std::vector<std::string>* lines);
// For tools that rewrite an archive: their chatter (temporary names and all)
// is shown only when they fail.
bool run_edit_tool(ToolRun run);

// Set when SIGINT or SIGTERM arrived while a tool ran; the stand-in cleans up
// and then ends by that signal, so Ctrl-Break still reaches the tester.
int pending_signal();
void install_signal_handlers();
[[noreturn]] void end_by_pending_signal();

// ---- files and paths ----

// DOS or host path to a host path (relative ones against the current directory).
bool map_path(std::string_view dos_path, std::string* host_path);
// File specs of the board (DOS paths, wildcards allowed) to regular host files.
std::vector<std::string> expand_file_specs(const std::vector<std::string>& specs);
std::string kit_dir();  // directory of the kit's own executable
std::string make_temp_dir(const std::string& parent, const char* stem);
void remove_tree(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);
std::string read_stdin_limited(size_t limit);
bool write_file(const std::string& path, std::string_view data);
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);
void say(std::string_view line);  // a line on the console (stdout)

// Runs an extractor (its argv must name the archive by an absolute path) in a
// fresh private directory below the current one, then keeps only regular files
// and directories and moves them in. The tool's result comes back.
ToolResult extract_confined(std::vector<std::string> argv);

// Rewrites an archive through a private copy beside it: `edit` gets the copy's
// path (named "A" + ext) and returns true when the tool succeeded; only then
// the copy replaces the original. Returns the edit's verdict.
bool edit_archive(const std::string& host_archive, const char* ext,
                  const std::function<bool(const std::string& copy)>& edit);

// A path the tool can open under its own extension: the file itself when its
// name has one, else a link "A" + ext in temp_dir (created on demand).
std::string with_extension(const std::string& host_path, const char* ext, std::string* temp_dir);

// Entries of an archive through `7z l -slt` (kind "" lets 7z choose).
bool list_with_7z(const std::string& host_archive, const char* type, std::vector<Entry>* out);
bool all_names_safe(const std::vector<Entry>& entries);

// ---- shared by the stand-ins ----
bool arg_eq(std::string_view a, std::string_view b);  // letter case ignored
// The integrity-test verdict: 0 passes, the tool's own disk-error code
// (0: none) becomes 5, everything else (a signal, a timeout) fails.
int test_verdict(const ToolResult& r, int tool_disk_code);
int usage(std::string_view role, const std::vector<std::string>& args);
// Names of the entries that DOS-style specs pick out.
std::vector<std::string> select_entries(const std::vector<Entry>& entries,
                                        const std::vector<std::string>& specs);
// Reads the comment text a DOS tool gets on its standard input.
std::string read_comment_stdin();

// ---- the stand-ins ----
int zip_main(const std::vector<std::string>& args);
int unzip_main(const std::vector<std::string>& args);
int arj_main(const std::vector<std::string>& args);
int lha_main(const std::vector<std::string>& args);
int pak_main(const std::vector<std::string>& args);
int arc_main(const std::vector<std::string>& args);
int unarc_main(const std::vector<std::string>& args);
int hyper_main(const std::vector<std::string>& args);
int giftest_main(const std::vector<std::string>& args);
int tdcheck_main(const std::vector<std::string>& args);
int scan_main(const std::vector<std::string>& args);

// Dispatch by the name the kit was started under ("UNZIP.EXE", ...).
int kit_dispatch(std::string_view role, const std::vector<std::string>& args);

}  // namespace kit
