// Which stand-in runs, and what all of them share.
#include <cctype>

#include "kit/kit.h"

namespace kit {

bool arg_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int test_verdict(const ToolResult& r, int tool_disk_code) {
  if (!r.started || r.timed_out || r.signal != 0) return kFail;
  if (r.exit_code == 0) return kPass;
  if (tool_disk_code != 0 && r.exit_code == tool_disk_code) return kDiskError;
  return kFail;
}

int usage(std::string_view role, const std::vector<std::string>& args) {
  std::string line(role);
  line += ": command not understood:";
  for (const std::string& a : args) line += " " + a;
  say(line);
  return kFail;
}

std::vector<std::string> select_entries(const std::vector<Entry>& entries,
                                        const std::vector<std::string>& specs) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.is_dir || e.name.empty()) continue;
    // The tools read such names as switches or patterns of their own.
    if (e.name[0] == '-' || e.name.find_first_of("*?[]") != std::string::npos) continue;
    for (const std::string& s : specs) {
      if (dos_name_match(s, e.name)) {
        out.push_back(e.name);
        break;
      }
    }
  }
  return out;
}

std::string read_comment_stdin() {
  std::string text = read_stdin_limited(65535);
  // DOS's echo ends the stamp with CR LF; the comment is the text alone.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int kit_dispatch(std::string_view role, const std::vector<std::string>& args) {
  struct Role {
    const char* name;
    int (*fn)(const std::vector<std::string>&);
  };
  static const Role kRoles[] = {
      {"ZIP.EXE", zip_main},         {"UNZIP.EXE", unzip_main},
      {"ARJ.EXE", arj_main},         {"LHA.EXE", lha_main},
      {"PAK.EXE", pak_main},         {"HYPER.EXE", hyper_main},
      {"ARC.COM", arc_main},         {"UNARC.COM", unarc_main},
      {"GIFTEST.EXE", giftest_main}, {"TDCHECK.EXE", tdcheck_main},
      {"SCAN.EXE", scan_main},       {"7Z.EXE", sevenzip_main},
      {"UNRAR.EXE", unrar_main},     {"TAR.EXE", tar_main},
      {"UNCAB.EXE", uncab_main},     {"vok-gunzip", gunzip_filter_main},
  };
  for (const Role& r : kRoles) {
    if (arg_eq(role, r.name)) return r.fn(args);
  }
  std::string line = "vokkit: no stand-in is called ";
  line += role;
  say(line);
  return kFail;
}

}  // namespace kit
