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

#include "common/tool_codes.h"
#include "host/rewrites.h"

namespace kit {

// Exit codes the tester reads (common/tool_codes.h): integrity 0 / 5 / other,
// extraction 0 / other, scan as below.
inline constexpr int kPass = vok::kToolPassed;
inline constexpr int kFail = vok::kToolFailed;
inline constexpr int kDiskError = vok::kToolDiskError;

// SCAN.EXE's answers. A file the kit knows as a container but cannot read
// is neither clean nor a virus: the tester ends it as an archive that cannot
// be extracted. Every other answer but clean fails the scan.
inline constexpr int kScanClean = vok::kToolPassed;
inline constexpr int kScanFound = vok::kToolScanFound;
inline constexpr int kScanError = vok::kToolScanError;
inline constexpr int kScanUnreadable = vok::kToolScanUnreadable;

// ---- what one run may extract ----
// The scanner must cover all of it (its limits are set from these), and the
// tester's sweeps must be able to walk it.

// Directory levels below the workspace root, the imbedded scan's inner
// directories ("inttemp.$$$", one per nesting level) included: a tree that
// goes deeper fails its extraction. Archives therefore nest at most this deep.
inline constexpr int kMaxTreeDepth = 64;
// No extracted file grows past this: clamscan scans no larger file (2 GB).
inline constexpr int64_t kMaxFileBytes = int64_t{2000} << 20;
// Bytes one run may extract over all passes, unless VOK_EXTRACT_MAX says
// otherwise; the scratch drive's free space less a reserve caps it too.
inline constexpr int64_t kDefaultExtractMax = int64_t{1} << 30;
// The reserve left free on the scratch drive: a sixteenth of its free space,
// at most this much.
inline constexpr int64_t kFreeReserveMax = int64_t{64} << 20;
// Entries (files and directories) one run may extract over all passes,
// unless VOK_EXTRACT_ENTRIES says otherwise.
inline constexpr int64_t kDefaultExtractEntries = 100000;
// Archives one run may unpack inside the upload (the tester's extractions
// and the scanner's own, at any depth), unless VOK_EXTRACT_ARCHIVES says
// otherwise: so many would hold a node for minutes.
inline constexpr int64_t kDefaultExtractArchives = 1000;
// The caps as this run has them: VOK_EXTRACT_MAX, VOK_EXTRACT_ENTRIES and
// VOK_EXTRACT_ARCHIVES, or the defaults above. The scanner's limits follow
// the first two up.
int64_t extract_max_setting();
int64_t extract_entries_setting();
int64_t extract_archives_setting();

// ---- pure helpers (no I/O) ----

// An archive entry as a lister reported it.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// Why a listed archive must not be extracted (empty: it may): a name that
// would leave the directory, a name made only of dots and blanks, two entries
// that would land on one file (one name twice, in another letter case, or
// after the host shows the characters DOS cannot hold as "_"), a file where
// another entry needs a directory.
std::string entries_refusal(const std::vector<Entry>& entries);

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

// Parses `tar -tv --numeric-owner --quoting-style=escape` output (dates to
// the minute, so that one blank stands before every name), names unescaped
// and leading "/" and "./" dropped as tar drops them when it extracts. False
// (fail closed) on a line of another form; *refusal says why an archive that
// listed must not be extracted (a device or a pipe, a hard link to a name
// that would leave the directory).
bool parse_tar_listing(std::string_view out, std::vector<Entry>* entries, std::string* refusal);

// Parses `cabextract -l` output (every cabinet the file holds). False when a
// line among the entries is not "SIZE | DATE TIME | NAME", or none listed.
bool parse_cab_listing(std::string_view out, std::vector<Entry>* entries);

// The data of a GIF's extension blocks (comments, application and text
// blocks), each block's sub-blocks joined as a reader joins them, so that a
// string cut across sub-blocks stands whole. False when `gif` is no GIF.
bool gif_extension_data(std::string_view gif, std::string* out);

// Where a ZIP's end record begins, from the file's last bytes (`tail`, read
// from offset tail_at of a file of `size` bytes): the last record whose
// comment reaches the end exactly; -1 when there is none.
int64_t zip_end_record(std::string_view tail, int64_t tail_at, int64_t size);
// A comment as a DOS tool stores it: CR LF line ends, none at the end, at most
// 65,535 bytes.
std::string dos_comment(std::string_view text);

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
  bool stderr_to_out = false;     // with capture: stderr into ToolResult::out too
  std::string confine_to;         // writes allowed only below this directory
  bool confine_required = false;  // no start unless the confinement took hold
  bool own_group = false;         // in a process group of its own, killed whole
  int64_t file_size_limit = 0;    // RLIMIT_FSIZE when above 0
  // Asked every few milliseconds while the tool (pid) runs; false ends it.
  std::function<bool(int pid)> watch;
};

struct ToolResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;       // the tool's status when it ended normally
  int signal = 0;           // the signal that ended it, else 0
  bool refused = false;     // the kit refused what the tool produced
  bool stopped = false;     // ended by the watch
  bool unconfined = false;  // not started: confine_required and no confinement
  std::string out;
  bool ok() const {
    return started && !timed_out && signal == 0 && exit_code == 0 && !refused && !stopped;
  }
};

ToolResult run_tool(const ToolRun& run);
bool landlock_available();  // the kernel can confine a tool's writes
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
std::string kit_dir();           // directory of the kit's own executable
void remember_start_dir();       // before the host layer may move
const std::string& start_dir();  // the host directory the kit was started in
std::string make_temp_dir(const std::string& parent, const char* stem);
using host::remove_tree;
bool copy_file(const std::string& from, const std::string& to);
// All `len` bytes at offset `at` of an open file; false when fewer are there.
bool pread_all(int fd, char* buf, size_t len, off_t at);
// All `len` bytes written, at the file's offset or at `at`; false when not.
bool write_all(int fd, const char* buf, size_t len);
bool pwrite_all(int fd, const char* buf, size_t len, off_t at);
std::string read_stdin_limited(size_t limit);
bool write_file(const std::string& path, std::string_view data);
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);
void say(std::string_view line);  // a line on the console (stdout)

// Runs an extractor (its argv must name the archive by an absolute path) into
// the current directory, after the listed entries passed entries_refusal and
// within the run's extraction budget. Where Landlock confines the tool's writes
// it writes straight in; else into a fresh private directory, whose contents
// are moved in. Only regular files and directories are kept. The tool's
// result comes back, refused when the kit stopped or refused it (the reason
// said on the console, and a cap met also in the tester's log).
ToolResult extract_checked(std::string_view role, std::vector<std::string> argv, bool listed,
                           const std::vector<Entry>& entries);

// A kind's integrity test as a rewrite's check: the kind it is the test of
// ("ZIP", "ARJ", "LHA", "ARC", "PAK": the kind's test entry point asks the
// run's record under that name, kit/tested_record.h), and the test.
struct KindTest {
  const char* kind;
  std::function<bool(const std::string& archive)> passes;
};

// Rewrites an archive through a private directory beside it, whose leftovers
// (a run killed mid-way) the next rewrite there removes. `edit` gets the path
// of a copy (named "A" + ext; a reflink where the file system can make one) to
// change in place, or with out_of_place the path the tool is to write its new
// archive to; it returns true when the tool succeeded. `sound` then tests the
// result as the kind's integrity test does, and only a sound result replaces
// the original: a broken one is discarded and the original keeps its bytes.
// The result that replaced it is kept in the run's record as tested sound.
bool edit_archive(const std::string& host_archive, const char* ext,
                  const std::function<bool(const std::string& copy)>& edit, const KindTest& sound,
                  bool out_of_place = false);
// A copy of `from` at the new path `to`: a reflink where the file system
// offers one, else the kernel's own copy.
bool clone_file(const std::string& from, const std::string& to);
// A line on the console that also goes to the tester's log.
void say_and_log(std::string_view role, const std::string& text);

// A path the tool can open under its own extension: the file itself when its
// name has one, else a link "A" + ext in temp_dir (created on demand).
std::string with_extension(const std::string& host_path, const char* ext, std::string* temp_dir);

// A link to the archive alone in a fresh directory (temp_dir, created on
// demand), named "A" + ext: tools that look for the next volume of a set
// beside the archive find none of the upload area's other files.
std::string alone_link(const std::string& host_path, const char* ext, std::string* temp_dir);

// The first bytes of a file (fewer when it is shorter).
std::string file_head(const std::string& host_path, size_t n);

// Entries of an archive through `7z l -slt` (kind "" lets 7z choose).
bool list_with_7z(const std::string& host_archive, const char* type, std::vector<Entry>* out);

// Puts `comment` into the ZIP archive at `path` in place of its own.
bool write_zip_comment(const std::string& path, std::string_view comment, std::string* why);

// Walks an LHA archive's headers as lhasa reads them: the entry names as its
// extractor writes them. False (why said) when no member can be read, a member
// is cut short or a header after the last one read is damaged.
bool walk_lha(const std::string& archive, std::vector<Entry>* entries, std::string* why);

// ARC and PAK archives (nomarch, then unar for PAK's own methods), unpacked
// into the current directory as extract_checked does; 0 when all came out.
int unpack_arc_kind(const std::string& archive, std::string_view role);
// True when nomarch lists at least one entry of the file: an ARC or PAK.
bool arc_kind_holds_entries(const std::string& archive);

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
int sevenzip_main(const std::vector<std::string>& args);
int unrar_main(const std::vector<std::string>& args);
int tar_main(const std::vector<std::string>& args);
int uncab_main(const std::vector<std::string>& args);
// TAR.EXE's gzip filter for tar (role "vok-gunzip", argument "-d").
int gunzip_filter_main(const std::vector<std::string>& args);

// Dispatch by the name the kit was started under ("UNZIP.EXE", ...).
int kit_dispatch(std::string_view role, const std::vector<std::string>& args);

}  // namespace kit
