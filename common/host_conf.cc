#include "common/host_conf.h"

#include <cstdlib>
#include <set>

#include "host/conf_file.h"

namespace vok {

namespace {

HostConfLoad g_load;

bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_host_setting(std::string_view name) {
  static const std::set<std::string_view> kNames = {"COMSPEC",
                                                    "VOK_CONSOLE",
                                                    "VOK_CONSOLE_LOG",
                                                    "VOK_SCAN_DB",
                                                    "VOK_KIT_TIMEOUT",
                                                    "VOK_EXEC_TIMEOUT",
                                                    "VOK_EXTRACT_MAX",
                                                    "VOK_CLAMD",
                                                    "VOK_CLAMD_CONF",
                                                    "VOK_CONTRACT",
                                                    "VOK_HOST_CONF",
                                                    "VOK_PAUSE_SCALE",
                                                    "VOK_EXTRACT_ENTRIES",
                                                    "VOK_KINDS",
                                                    "VOK_TOOL_7Z",
                                                    "VOK_TOOL_RAR",
                                                    "VOK_TOOL_TAR",
                                                    "VOK_TOOL_CAB",
                                                    "VOK_EXTRACT_ARCHIVES"};
  // VOK_CMDTAIL, VOK_WORKSPACE, VOK_WORKSPACE_TAG, VOK_RUN_ACCOUNT,
  // VOK_SCAN_RECORD, VOK_ACTIVITY_LOG, VOK_RUN_LOG, VOK_UPLOAD and
  // VOK_UPLOAD_KIND are no settings: the programs set them for their children.
  if (kNames.count(name)) return true;
  // The drive map knows the letters C to Z, the caller's link ports 1 to 8.
  for (std::string_view prefix : {"VOK_DRIVE_", "VOK_FREE_"}) {
    if (name.size() == prefix.size() + 1 && name.substr(0, prefix.size()) == prefix)
      return name.back() >= 'C' && name.back() <= 'Z';
  }
  if (name.size() == 8 && name.substr(0, 7) == "VOK_COM") return name[7] >= '1' && name[7] <= '8';
  return false;
}

HostConf parse_host_conf(std::string_view text) {
  HostConf conf;
  std::set<std::string> seen;
  int number = 0;
  size_t at = 0;
  // Editors on Windows begin the file with a UTF-8 byte order mark; it must
  // not cost the first line its setting.
  if (text.starts_with("\xEF\xBB\xBF")) at = 3;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxHostConfLine) {
      // In the environment it would make every child's start fail (E2BIG).
      conf.problems.push_back({number, std::string(line.substr(0, 40)) + "...",
                               "longer than " + std::to_string(kMaxHostConfLine) + " characters"});
      continue;
    }
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto problem = [&](std::string why) {
      conf.problems.push_back({number, std::string(line), std::move(why)});
    };
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      problem("not of the form NAME=VALUE");
      continue;
    }
    std::string_view name = line.substr(0, eq);
    if (!all_of(name, is_name_char)) {
      problem("NAME must be capitals, digits and _ with no blanks around the =");
      continue;
    }
    if (!is_host_setting(name)) {
      problem("unknown name " + std::string(name));
      continue;
    }
    if (!seen.insert(std::string(name)).second) {
      problem(std::string(name) + " is set twice; the first value is used");
      continue;
    }
    conf.settings.push_back({number, std::string(name), std::string(line.substr(eq + 1))});
  }
  return conf;
}

void load_host_conf() {
  g_load = HostConfLoad();
  const char* named = std::getenv("VOK_HOST_CONF");
  if (named && *named) {
    g_load.path = named;
    g_load.named = true;
  } else {
    const std::string dir = host::own_dir();
    if (dir.empty()) return;
    g_load.path = dir + "vokhost.conf";
  }
  std::string text;
  switch (host::read_conf_file(g_load.path, kMaxHostConf, &text, &g_load.error)) {
    case host::ConfRead::kRead:
      break;
    case host::ConfRead::kMissing:
      // Beside the executable the file is optional; a file named on purpose is not.
      if (g_load.named) g_load.error = "No such file or directory";
      return;
    case host::ConfRead::kRefused:
      return;
  }
  g_load.found = true;
  g_load.conf = parse_host_conf(text);
  for (const HostSetting& s : g_load.conf.settings) {
    if (std::getenv(s.name.c_str()) != nullptr)
      g_load.kept.push_back(s.name);
    else
      setenv(s.name.c_str(), s.value.c_str(), 0);
  }
}

const HostConfLoad& host_conf_load() {
  return g_load;
}

}  // namespace vok
