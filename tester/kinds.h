// File kinds, their recognition, and the archiver table: one place that says
// which tool and switch every stage runs for every kind.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vok {

struct TesterConfig;

// Which of the ten tool settings an operation uses.
enum class Tool { kNone, kZip, kUnzip, kArj, kPak, kArc, kUnarc, kLha, kHyper, kTdchk, kGif };

struct ToolCommand {
  Tool tool = Tool::kNone;  // kNone: the kind has no such operation
  std::string_view sw;      // the switch, blanks included, e.g. " -t "
};

struct KindCommands {
  std::string_view kind;  // "zip", "arj", ...
  ToolCommand crc, expand, remove, add;
  // Comment stripping: tool and the text between the tool and the file, and
  // the text after the file; the command is piped from the stamp's echo.
  ToolCommand strip;
  std::string_view strip_after;
};

inline constexpr std::string_view kCommentStamp = "Tested By VOK Quorvex Version 5.0";

// The row of the archiver table for a kind ("non" and unknown kinds have no
// operations at all).
const KindCommands& commands_for(std::string_view kind);
// The setting a tool names.
const std::string& tool_path(const TesterConfig& c, Tool tool);

// Pure recognition on a file's bytes: the twelve signature tests (sizes above
// 100), then the four name forms. `head` holds the first bytes (at least
// 15776 when the file has them), `tail` the last four (fewer for tiny files).
struct Recognition {
  std::string kind = "non";
  bool av_mark = false;
};
Recognition recognise_bytes(std::string_view path, int64_t size, std::string_view head,
                            std::string_view tail);
// Whether the tools of a kind are configured (the sought extension beyond
// its threshold, case-sensitive).
bool tools_configured(const TesterConfig& c, std::string_view kind);

// The stage function: sets run.kind and run.av_present and the file's
// attributes; true when the kind is configured for testing.
bool recognise_kind(std::string_view path);

}  // namespace vok
