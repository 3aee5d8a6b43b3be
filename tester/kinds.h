// File kinds, their recognition, and the archiver table: one place that says
// which tool and switch every stage runs for every kind.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/disk.h"
#include "tester/outcome.h"
#include "tester/run_state.h"

namespace vok {

struct TesterConfig;

// Which of the ten tool settings an operation uses; the last four are named
// by host settings (host_kinds.h).
enum class Tool {
  kNone,
  kZip,
  kUnzip,
  kArj,
  kPak,
  kArc,
  kUnarc,
  kLha,
  kHyper,
  kTdchk,
  kGif,
  k7z,
  kRar,
  kTar,
  kCab
};

struct ToolCommand {
  Tool tool = Tool::kNone;  // kNone: the kind has no such operation
  std::string_view sw;      // the switch, blanks included, e.g. " -t "
};

// How a kind takes the board's new comment (HEADFILE).
enum class NewCommentForm {
  kNone,
  kShellFromFile,    // run_shell: tool + sw + file + after + HEADFILE  (zip: " -z ", "<")
  kProgramWithFile,  // run_program: tool, sw + file + after + HEADFILE (arj: " c ", " -z")
  kStripAgain,       // the stripping command once more (pak, arc)
};

struct KindCommands {
  std::string_view kind;  // "zip", "arj", ...
  ToolCommand crc, expand, remove, add;
  // Comment stripping: tool and the text between the tool and the file, and
  // the text after the file; the command is piped from the stamp's echo.
  ToolCommand strip;
  std::string_view strip_after;
  // The new comment.
  NewCommentForm new_comment = NewCommentForm::kNone;
  ToolCommand comment;             // tool and the text between it and the file
  std::string_view comment_after;  // the text between the file and HEADFILE
};

inline constexpr std::string_view kCommentStamp = "Tested By VOK Quorvex Version 5.0";

// The row of the archiver table for a kind ("non" and unknown kinds have no
// operations at all).
const KindCommands& commands_for(std::string_view kind);
// The setting a tool names.
const std::string& tool_path(const TesterConfig& c, Tool tool);

// Arguments of a CRC test or an expansion: the switch, then the file (quoted
// for the command line when its name needs it).
std::string tool_args(const ToolCommand& cmd, std::string_view file);
// The whole stripping command for run_shell, from the stamp's echo to "> nul";
// empty when the kind has no comment.
std::string strip_command(const TesterConfig& c, std::string_view kind, std::string_view file);

// Recognition reads no more than this from the front of a file (and the last four bytes).
inline constexpr int64_t kHeadBytes = 15776;
// What it reads first. Only a program's code (a self-extractor) is looked at
// past it, and only an ARJ, an ARC or PAK and a DOS program by their last four
// bytes, so most files cost one read of one page.
inline constexpr int64_t kFrontBytes = 4096;
// From the first kFrontBytes (or the whole of a shorter file): whether the
// rest of the head up to kHeadBytes, and the last four bytes, can decide.
bool needs_whole_head(std::string_view front);
bool needs_tail(std::string_view front);

// Pure recognition on a file's bytes: the twelve signature tests (LHA's with
// every method id of its family), an LHA behind a program stub no test knows,
// then, for a file they leave "non" and with host_kinds, the signatures of 7z,
// RAR, tar (plain, gzip, bzip2, xz) and CAB at any size, then the four name
// forms. Files of 100 bytes or less go through the twelve tests too, for the
// kinds a kit tool reads (not HYPER), an ARC only with an entry after its 1Ah.
// `head` holds the first bytes (at least kFrontBytes, and kHeadBytes where
// needs_whole_head, when the file has them), `tail` the last four (fewer for
// tiny files; none needed where !needs_tail).
struct Recognition {
  std::string kind = "non";
  bool av_mark = false;
};
Recognition recognise_bytes(std::string_view path, int64_t size, std::string_view head,
                            std::string_view tail, bool host_kinds = true);
// What a tool setting must hold for its kind to be tested: the first `ext`
// begins past position `after` (counted from 1), case-sensitive.
struct ToolRule {
  std::string_view kind, key, ext;
  size_t after;
};
inline constexpr ToolRule kToolRules[] = {
    {"zip", "ZIPPATH", ".EXE", 8},   {"zip", "UNZIPPATH", ".EXE", 10},
    {"arc", "ARCPATH", ".COM", 8},   {"arc", "UNARCPATH", ".COM", 9},
    {"arj", "ARJPATH", ".EXE", 6},   {"lha", "LHAPATH", ".EXE", 6},
    {"pak", "PAKPATH", ".EXE", 6},   {"hyp", "HYPERPATH", ".EXE", 8},
    {"td0", "TDCHKPATH", ".EXE", 8}, {"gif", "GIFPATH", ".EXE", 10},
};
bool tool_rule_met(const ToolRule& rule, const std::string& setting);
// Whether the tools of a kind are configured: every rule of the kind is met.
bool tools_configured(const TesterConfig& c, std::string_view kind);

// The stage function: sets run.kind and run.av_present and the file's
// attributes; *testable when the kind is configured for testing. "." and
// ".." are refused before any access. A file that cannot be read ends the
// run with an I/O error. With `held` the file is handed back open with its
// clearing still to come (Disk::open_look): the caller clears it where it
// stays or removes it with Disk::remove_looked, nothing run in between.
// `listed_regular`: the name comes from a listing that showed a regular file.
Outcome recognise_kind(RunState& run, std::string_view path, bool* testable,
                       std::unique_ptr<host::LookedFile>* held = nullptr,
                       bool listed_regular = false);

}  // namespace vok
