// Kinds beyond the eight of the settings block: 7z, RAR, tar (plain or
// compressed by gzip, bzip2 or xz) and CAB. The block has no field for their
// tools, so host settings name them (VOK_TOOL_7Z ...); unset, each is the
// kit's stand-in beside SCANPATH, counted only when it is there. VOK_KINDS=dos
// turns them all off: such files are then no archives, as before.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vok {

struct TesterConfig;

struct HostToolRule {
  std::string_view kind;      // "7z", "rar", "tar", "cab"
  std::string_view var;       // the host setting that names the tool
  std::string_view stand_in;  // the kit's program for it
};
inline constexpr HostToolRule kHostToolRules[] = {
    {"7z", "VOK_TOOL_7Z", "7Z.EXE"},
    {"rar", "VOK_TOOL_RAR", "UNRAR.EXE"},
    {"tar", "VOK_TOOL_TAR", "TAR.EXE"},
    {"cab", "VOK_TOOL_CAB", "UNCAB.EXE"},
};
// What a tool setting must hold, as for the block's tools: ".EXE" past
// position 6.
inline constexpr std::string_view kHostToolExt = ".EXE";
inline constexpr size_t kHostToolAfter = 6;

// False when VOK_KINDS is "dos".
bool host_kinds_on();
const HostToolRule* host_tool_rule(std::string_view kind);

struct HostTool {
  std::string path;    // what runs; empty: the kind is off
  bool given = false;  // named by its host setting, not the default
  bool there = false;  // the default: whether the stand-in is there
};
HostTool host_tool(const TesterConfig& c, const HostToolRule& r);
// The kind is on, its tool meets the ".EXE" rule, and a default is there.
bool host_tool_configured(const TesterConfig& c, const HostToolRule& r);

}  // namespace vok
