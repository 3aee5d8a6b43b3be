#include "assistant/host_options.h"

#include <cstdio>
#include <cstdlib>

#include "assistant/parallel.h"
#include "assistant/settings.h"
#include "common/config_field.h"
#include "common/names.h"
#include "common/version.h"
#include "common/wiring_check.h"
#include "host/capture.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/drives.h"

namespace vok::term {

namespace {

// A whole number from lo to hi, nothing else.
bool number_in(const std::string& s, int lo, int hi, int* out) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int v = std::atoi(s.c_str());
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

void print_help() {
  std::printf(
      "Usage: VOKTERM.EXE                 test every file of SOURCEDIR, one after another,\n"
      "                                   and sort it into PASSINDIR or FAILINGDIR\n"
      "       VOKTERM.EXE C               configure the four settings\n"
      "       VOKTERM.EXE --jobs N [--shard K/M] [--report FILE]\n"
      "                                   the same with up to N testers at once, a progress\n"
      "                                   line instead of the pauses and a summary at the end\n"
      "       VOKTERM.EXE --check         check the wiring of the four settings\n"
      "       VOKTERM.EXE --help | --version\n"
      "\n"
      "--shard K/M tests only the files of part K of M (parts fixed by each file's\n"
      "name), so that M hosts can share one file base. --report FILE writes a CSV:\n"
      "name, exit code, verdict, where the file went, seconds, signatures found. The\n"
      "drive map and COMSPEC come from the environment or from vokhost.conf beside\n"
      "the executable.\n");
}

// A directory setting: there, a directory, and taking new files.
bool check_dir(const char* key, const std::string& value, const std::string& role) {
  if (unconfigured_value(key, value) || value.empty()) {
    wiring::fail(std::string(key) + " is unconfigured",
                 "run VOKTERM.EXE C where VOKTERM.EXE lies, or vokpatch VOKTERM.EXE " +
                     std::string(key) + "=C:\\DIR");
    return false;
  }
  bool is_dir = false;
  const uint16_t err = wiring::writable_dir(value, &is_dir);
  const char drive = wiring::drive_of(value);
  if (err == host::kDosInvalidDrive && drive) {
    wiring::fail(std::string(key) + " " + value + ": drive " + drive + " is not mapped",
                 wiring::map_hint(drive));
  } else if (err != 0 && !is_dir) {
    wiring::fail(std::string(key) + " " + value + " is not a directory (" +
                     wiring::dos_error_text(err) + ")",
                 "create it, or correct " + std::string(key) + " (VOKTERM.EXE C)");
  } else if (err != 0) {
    wiring::fail(std::string(key) + " " + value + " is not writable (" +
                     wiring::dos_error_text(err) + "): " + role,
                 "give the user VOKTERM.EXE runs as write access to it");
  } else {
    return true;
  }
  return false;
}

bool same_dir(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (a[0] != '/') {
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    }
    if (x != y) return false;
  }
  return true;
}

void check_configure() {
  const std::string& v = settings.CONFIGURE;
  if (unconfigured(settings) || v.empty()) {
    wiring::fail("CONFIGURE is unconfigured: VOKTERM.EXE starts its installer instead of a batch",
                 "run VOKTERM.EXE C where VOKTERM.EXE lies, or vokpatch VOKTERM.EXE "
                 "'CONFIGURE=C:\\VOKQUO\\VOKQUO.EXE'");
    return;
  }
  std::string host_path;
  if (uint16_t err = host::find_program(v, &host_path)) {
    const char drive = wiring::drive_of(v);
    wiring::fail("CONFIGURE " + v + " cannot be run (" + wiring::dos_error_text(err) +
                     "): every file would be sorted to FAILINGDIR untested",
                 err == host::kDosInvalidDrive && drive
                     ? wiring::map_hint(drive)
                     : "point CONFIGURE at VOKQUO.EXE (VOKTERM.EXE C)");
    return;
  }
  std::string out;
  std::string answer;
  if (host::dos_exec_captured(v, " --version", &out) == 0 && out.rfind("VOKQUO.EXE ", 0) == 0)
    answer = " (" + out.substr(0, out.find('\n')) + ")";
  wiring::ok("CONFIGURE " + v + " is " + host_path + answer);
}

void check_source() {
  const std::string& v = settings.SOURCEDIR;
  if (!check_dir("SOURCEDIR", v, "no file could leave it")) return;
  // "X:" and "X:\" search the root, which has no "." and "..": the batch
  // would take its first two files for them.
  if (v.size() <= 3 && wiring::drive_of(v) && (v.size() == 2 || v[2] == '\\')) {
    wiring::fail("SOURCEDIR " + v +
                     " is a drive root: the batch skips the first two entries, which a root "
                     "has no \".\" and \"..\" for",
                 "test a directory below the root (VOKTERM.EXE C)");
    return;
  }
  for (const std::string* other : {&settings.PASSINDIR, &settings.FAILINGDIR}) {
    if (same_dir(v, *other)) {
      wiring::fail("SOURCEDIR " + v + " is also " +
                       (other == &settings.PASSINDIR ? "PASSINDIR" : "FAILINGDIR") +
                       ": sorted files would be tested again",
                   "give each of the three its own directory (VOKTERM.EXE C)");
      return;
    }
  }
  wiring::ok("SOURCEDIR " + v + " is a directory that files can leave");
}

int run_check() {
  host::dos_init();
  load_settings();
  wiring::reset_failures();
  wiring::check_host_conf();
  wiring::check_drives();
  wiring::check_comspec("copies to a PASSINDIR or FAILINGDIR on another drive");
  check_configure();
  check_source();
  if (check_dir("PASSINDIR", settings.PASSINDIR, "no passed file could be moved into it"))
    wiring::ok("PASSINDIR " + settings.PASSINDIR + " takes passed files");
  if (check_dir("FAILINGDIR", settings.FAILINGDIR, "no failed file could be moved into it"))
    wiring::ok("FAILINGDIR " + settings.FAILINGDIR + " takes failed files");
  std::fflush(stdout);
  return wiring::failures() == 0 ? 0 : 1;
}

}  // namespace

bool parse_term_options(const std::vector<std::string>& params, TermOptions* out,
                        std::string* err) {
  *out = TermOptions();
  const std::string& first = params[0];
  for (auto [name, action] :
       {std::pair{"--help", TermOptions::kHelp}, std::pair{"--version", TermOptions::kVersion},
        std::pair{"--check", TermOptions::kCheck}}) {
    if (first != name) continue;
    if (params.size() > 1) {
      *err = first + " takes no other parameter";
      return false;
    }
    out->action = action;
    return true;
  }
  bool seen_jobs = false, seen_report = false, seen_shard = false;
  for (size_t i = 0; i < params.size(); ++i) {
    std::string opt = params[i], value;
    const size_t eq = opt.find('=');
    const bool inline_value = opt.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    }
    if (opt != "--jobs" && opt != "--report" && opt != "--shard") {
      *err = "unknown parameter " + shown(params[i]);
      return false;
    }
    if (!inline_value) {
      if (i + 1 >= params.size()) {
        *err = opt + " needs a value";
        return false;
      }
      value = params[++i];
    }
    bool* seen = opt == "--jobs" ? &seen_jobs : opt == "--report" ? &seen_report : &seen_shard;
    if (*seen) {
      *err = opt + " is given twice";
      return false;
    }
    *seen = true;
    if (opt == "--jobs") {
      if (!number_in(value, 1, kMaxJobs, &out->jobs)) {
        *err = "--jobs takes a number from 1 to " + std::to_string(kMaxJobs);
        return false;
      }
    } else if (opt == "--report") {
      if (value.empty()) {
        *err = "--report needs a file name";
        return false;
      }
      out->report = value;
    } else {
      const size_t slash = value.find('/');
      int m = 0, k = 0;
      if (slash == std::string::npos || !number_in(value.substr(slash + 1), 1, 100000, &m) ||
          !number_in(value.substr(0, slash), 1, m, &k)) {
        *err = "--shard takes K/M, 1 <= K <= M (1/4 ... 4/4)";
        return false;
      }
      out->shard = k;
      out->shards = m;
    }
  }
  out->action = TermOptions::kBatch;
  return true;
}

int shard_of(std::string_view name, int shards) {
  // FNV-1a over the name as listed: the same on every host and every build.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int>(h % static_cast<uint64_t>(shards)) + 1;
}

int run_term_option(const std::vector<std::string>& params) {
  TermOptions o;
  std::string err;
  if (!parse_term_options(params, &o, &err)) {
    std::fprintf(stderr, "VOKTERM.EXE: %s (try --help)\n", err.c_str());
    return 2;
  }
  switch (o.action) {
    case TermOptions::kHelp:
      print_help();
      return 0;
    case TermOptions::kVersion:
      std::printf("VOKTERM.EXE %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    case TermOptions::kCheck:
      return run_check();
    case TermOptions::kBatch:
      break;
  }
  return parallel_batch(o);
}

}  // namespace vok::term
