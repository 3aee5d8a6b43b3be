// The host map file, vokhost.conf: NAME=VALUE lines beside the executable (or
// in the file VOK_HOST_CONF names) that fill the environment at start, so a
// board's command field needs nothing but the program and the upload.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vok {

struct HostSetting {
  int line = 0;
  std::string name, value;
};

struct HostConfProblem {
  int line = 0;
  std::string text;  // the line as written
  std::string why;   // what is wrong with it
};

struct HostConf {
  std::vector<HostSetting> settings;  // well formed lines with known names, in file order
  std::vector<HostConfProblem> problems;
};

// Bounds on the file: a settings file is a few dozen short lines; a line
// longer than any path would, in the environment, stop every child's start.
inline constexpr size_t kMaxHostConf = 1 << 20;
inline constexpr size_t kMaxHostConfLine = 4096;

// True for a variable the programs, the kit or the command interpreter read.
bool is_host_setting(std::string_view name);

// '#' starts a comment line; blank lines are allowed; a CR before the line
// feed is dropped. A line that is not NAME=VALUE, names an unknown variable,
// or is longer than kMaxHostConfLine is a problem; a run ignores that line,
// the check reports it.
HostConf parse_host_conf(std::string_view text);

struct HostConfLoad {
  std::string path;    // the file looked for; empty when it cannot be named
  bool named = false;  // true when VOK_HOST_CONF named it
  bool found = false;  // the file was there and read
  std::string error;   // why a named or present file could not be read
  HostConf conf;
  std::vector<std::string> kept;  // names whose environment value won over the file
};

// Reads the file (a regular file of at most kMaxHostConf bytes: anything
// else is refused, never waited on) and puts every setting into the
// environment, where a variable already set wins. Nothing is reported: a run goes on without the
// file, and the check reads the result from host_conf_load().
void load_host_conf();
const HostConfLoad& host_conf_load();

}  // namespace vok
