// SCAN.EXE over ClamAV's clamscan with the kit's own signature database.
//
// The tester hands a directory with "/sub" (the tree options) or a single
// file. SCAN.EXE walks the tree itself and hands clamscan the list of files:
// clamscan's own walk stops silently at its directory depth and at paths too
// long to open, and either would let a file pass unseen. Anything the scanner
// skips for a limit is a finding (alert-exceeds-max). Exit 0 clean, 1 found,
// 2 error; anything but 0 fails the upload. Nothing is ever downloaded: the
// database lies beside the kit.
//
// With VOK_CLAMD the files go to a running clamd instead, which has its
// database loaded already. A daemon that cannot be reached, answers with an
// error, or whose configuration could let a file pass that clamscan would
// catch, is not clean and not a virus: the scan falls back to clamscan with
// the same database, and says so. Only when that fails too does the scan
// fail, as "scanner unavailable".
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/test_string.h"
#include "host/dos_fs.h"
#include "kit/budget.h"
#include "kit/kit.h"
#include "kit/scanner.h"

namespace kit {

namespace {

constexpr int kScanClean = 0;
constexpr int kScanFound = 1;
constexpr int kScanError = 2;

std::string signature_db() {
  const char* db = std::getenv("VOK_SCAN_DB");
  if (db && *db) return db;
  return kit_dir() + "/vok.ndb";
}

std::string dos_form(const std::string& host_path) {
  std::string dos;
  return host::dos_from_host(host_path, &dos) ? dos : host_path;
}

// clamscan names what it found by host path; the sysop reads DOS paths.
void show_findings(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    size_t cut = line.rfind(": ");
    if (cut != std::string::npos) line = dos_form(line.substr(0, cut)) + line.substr(cut);
    say(line);
  }
}

// What a walk found: the files to scan, and entries no scanner can open by
// name (their path is longer than the host takes), which count as found.
struct ScanSet {
  std::vector<std::string> files;
  std::vector<std::string> too_deep;
};

// Links are not followed and hold no bytes of their own; devices and FIFOs
// neither. Unreadable directories are errors: what they hold was not seen.
bool walk(const std::string& dir, bool sub, ScanSet* set, std::string* err) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *err = dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      names.push_back(de->d_name);
    }
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    if (path.size() >= PATH_MAX) {
      set->too_deep.push_back(path);
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      set->files.push_back(path);
    } else if (S_ISDIR(st.st_mode) && sub) {
      if (!walk(path, sub, set, err)) return false;
    }
  }
  return true;
}

// The scanner reaches as far as the kit extracts by default; archives nest
// no deeper than the tree.
static_assert(kScanMaxFileSize >= kMaxFileBytes);
static_assert(kScanMaxScanSize >= kDefaultExtractMax);
static_assert(kScanMaxFiles >= kDefaultExtractEntries);
static_assert(kScanMaxRecursion >= kMaxTreeDepth);

// The limits, each past what the kit can extract or at ClamAV's ceiling.
std::vector<std::string> limit_options() {
  ScanLimits l = scan_limits();
  return {"--alert-exceeds-max", "--max-filesize=" + std::to_string(l.file_size),
          "--max-scansize=" + std::to_string(l.scan_size),
          "--max-recursion=" + std::to_string(l.recursion),
          "--max-files=" + std::to_string(l.files)};
}

// A name with a line end or blanks at either end cannot stand in clamscan's
// file list; it goes on the command line.
bool fits_file_list(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos) return false;
  return path.back() != ' ' && path.back() != '\t';
}

struct Verdict {
  int code = kScanError;
  std::string why;  // when code is kScanError
};

Verdict clamscan(const std::vector<std::string>& files, bool show) {
  ToolRun run;
  run.argv = {"clamscan",
              "--no-summary",
              "--infected",
              "--follow-dir-symlinks=0",
              "--follow-file-symlinks=0",
              "-d",
              signature_db()};
  for (std::string& o : limit_options()) run.argv.push_back(std::move(o));
  std::string list;
  std::vector<std::string> odd;
  for (const std::string& f : files) {
    if (fits_file_list(f)) {
      list += f + "\n";
    } else {
      odd.push_back(f);
    }
  }
  Verdict v;
  // The list goes in on standard input, from memory: no file left behind.
  int fd = memfd_create("vokscan", MFD_CLOEXEC);
  if (fd < 0 || write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
    v.why = std::string("no room for the file list: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return v;
  }
  run.stdin_path = "/proc/self/fd/" + std::to_string(fd);
  run.argv.push_back("--file-list=/dev/stdin");
  run.argv.push_back("--");
  for (const std::string& f : odd) run.argv.push_back(f);
  run.capture = true;
  ToolResult r = run_tool(run);
  close(fd);
  if (show) show_findings(r.out);
  if (!r.started) {
    v.why = "clamscan could not be started";
  } else if (r.timed_out) {
    v.why = "clamscan ran out of time";
  } else if (r.signal != 0) {
    v.why = "clamscan was ended by signal " + std::to_string(r.signal);
  } else if (r.exit_code == kScanClean || r.exit_code == kScanFound) {
    v.code = r.exit_code;
  } else {
    v.why = "clamscan ended with " + std::to_string(r.exit_code);
  }
  return v;
}

// A note for the sysop: on the console, and in the tester's log when the
// tester named it (VOK_RUN_LOG), as one whole line.
void note(const std::string& console_line, const std::string& log_text) {
  say(console_line);
  const char* log = std::getenv("VOK_RUN_LOG");
  if (!log || !*log) return;
  std::string line = "      " + log_text;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  line += "\r\n";
  int fd = open(log, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
    // The console has it; a log that refuses a line does not stop the scan.
  }
  close(fd);
}

// The daemon named by VOK_CLAMD, and whether its configuration lets it
// stand in for clamscan.
struct Daemon {
  bool wanted = false;
  bool address_ok = false;
  bool conf_ok = false;
  ClamdAddress addr;
  ClamdConf conf;
  std::string conf_path;
  std::vector<ConfProblem> problems;
  std::string why;  // why it is not used, else empty
};

// The socket by its real directory: /var/run is often a link to /run.
std::string real_socket_path(const std::string& p) {
  char buf[PATH_MAX];
  if (p.empty() || realpath(dir_name(p).c_str(), buf) == nullptr) return p;
  return std::string(buf) + "/" + base_name(p);
}

Daemon daemon_from_env() {
  Daemon d;
  const char* v = std::getenv("VOK_CLAMD");
  if (!v || !*v) return d;
  d.wanted = true;
  d.addr.text = v;
  std::string err;
  if (!parse_clamd_address(v, &d.addr, &err)) {
    d.why = "VOK_CLAMD=" + std::string(v) + " is not understood: " + err;
    return d;
  }
  d.address_ok = true;
  const char* c = std::getenv("VOK_CLAMD_CONF");
  d.conf_path = c && *c ? c : "/etc/clamav/clamd.conf";
  std::ifstream in(d.conf_path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    d.why = "its configuration " + d.conf_path + " cannot be read";
    return d;
  }
  if (!parse_clamd_conf(text.str(), &d.conf, &err)) {
    d.why = "its configuration " + d.conf_path + " is not understood: " + err;
    return d;
  }
  d.conf_ok = true;
  ClamdAddress seen = d.addr;
  ClamdConf conf = d.conf;
  if (seen.unix_socket) {
    seen.path = real_socket_path(seen.path);
    conf.local_socket = real_socket_path(conf.local_socket);
  }
  d.problems = clamd_conf_problems(conf, seen, d.conf_path, scan_limits());
  for (const ConfProblem& p : d.problems) {
    if (p.blocking && d.why.empty()) d.why = p.what;
  }
  return d;
}

int scan_files(const std::vector<std::string>& files) {
  Daemon d = daemon_from_env();
  if (d.wanted) {
    if (d.why.empty()) {
      ClamdResult r = clamd_scan(d.addr, d.conf, files);
      for (const auto& [path, what] : r.found) say(dos_form(path) + ": " + what + " FOUND");
      if (!r.found.empty()) return kScanFound;
      if (r.reached) return kScanClean;
      d.why = r.why;
    }
    note("SCAN: clamd at " + d.addr.text + " not used (" + d.why + "); scanning with clamscan",
         "clamd at " + d.addr.text + " not used (" + d.why + "): scanned with clamscan");
  }
  Verdict v = clamscan(files, true);
  if (v.code == kScanError) {
    note("SCAN: scanner unavailable: " + v.why,
         "Scanner unavailable (" + v.why + "): the upload fails the scan");
  }
  return v.code;
}

// One line per thing checked, "ok ..." or "FAIL ...: what to do".
int check_main() {
  int failed = 0;
  auto ok = [](const std::string& what) { say("ok " + what); };
  auto fail = [&failed](const std::string& what, const std::string& fix) {
    say("FAIL " + what + ": " + fix);
    ++failed;
  };
  const char* t = std::getenv("TMPDIR");
  std::string dir = make_temp_dir(t && *t ? t : "/tmp", "vokscan.");
  std::string sample = dir + "/TEST.COM";
  if (dir.empty() || !write_file(sample, vok::antivirus_test_string())) {
    fail("no test file could be written in " + std::string(t && *t ? t : "/tmp"),
         "make TMPDIR a writable directory");
    remove_tree(dir);
    return 1;
  }
  Verdict v = clamscan({sample}, false);
  if (v.code == kScanFound) {
    ok("clamscan finds the test string with the database " + signature_db());
  } else {
    fail("clamscan with the database " + signature_db() + " does not find the test string (" +
             (v.code == kScanClean ? std::string("it passed") : v.why) + ")",
         "install clamav, or point VOK_SCAN_DB at a ClamAV database");
  }
  Daemon d = daemon_from_env();
  if (!d.wanted) {
    ok("VOK_CLAMD is not set: scans use clamscan");
  } else if (!d.address_ok) {
    fail(d.why, "write VOK_CLAMD=unix:PATH or VOK_CLAMD=tcp:HOST:PORT");
  } else {
    std::string version, why;
    if (!clamd_ping(d.addr, &version, &why)) {
      fail("clamd at " + d.addr.text + " does not answer (" + why + ")",
           "start clamd, or unset VOK_CLAMD; until then every scan falls back to clamscan");
    } else {
      ok("clamd at " + d.addr.text + " answers: " + version);
      ClamdResult r = clamd_scan(d.addr, d.conf, {sample});
      if (!r.found.empty()) {
        ok("clamd at " + d.addr.text + " finds the test string" +
           (d.addr.unix_socket ? " in a file passed to it" : " streamed to it"));
      } else {
        fail("clamd at " + d.addr.text + " does not find the test string (" +
                 (r.reached ? std::string("it passed") : r.why) + ")",
             "give the daemon a database that knows it (DatabaseDirectory)");
      }
    }
    if (!d.conf_ok) {
      fail("clamd at " + d.addr.text + ": " + d.why,
           "name the daemon's clamd.conf in VOK_CLAMD_CONF");
    } else if (d.problems.empty()) {
      ok("clamd configuration " + d.conf_path + " holds the kit's limits");
    }
    for (const ConfProblem& p : d.problems) fail(p.what, p.fix);
  }
  remove_tree(dir);
  return failed ? 1 : 0;
}

// ClamAV reads no ARC or PAK archive. A file scanned alone that the kit can
// unpack (an upload of a kind the board has no tool for, an inner archive the
// tester cannot test, such as an ARC whose first header passes for HYPER's)
// is unpacked by the kit's own stand-ins into a private directory, and every
// archive found there too, so that an ARC inside a ZIP is reached; what came
// out is scanned with it. One that will not unpack whole hides what it holds:
// that is a finding.
struct Peek {
  std::vector<std::string> files;   // to scan besides the file itself
  std::vector<std::string> sealed;  // archives that would not unpack
  std::string dir;                  // to remove afterwards
};

// The stand-in that unpacks the file into the current directory, by the
// kind's first bytes; none for what the kit cannot unpack.
// lhasa (as LHA does for its self-extractors) looks this far into a file
// for the first header; ClamAV finds none but at the very start.
constexpr size_t kLhaSearch = 64 * 1024;

bool lha_header_at(const unsigned char* b, size_t n, size_t at) {
  return at >= 2 && at + 5 <= n && b[at] == '-' && b[at + 1] == 'l' &&
         (b[at + 2] == 'h' || b[at + 2] == 'z') && b[at + 4] == '-';
}

// An LHA archive behind other bytes: lhasa reads it, ClamAV does not.
bool embedded_lha(const unsigned char* b, size_t n) {
  for (size_t at = 3; at + 5 <= n; ++at) {
    if (lha_header_at(b, n, at)) return true;
  }
  return false;
}

std::vector<unsigned char> head_of(const std::string& path, size_t limit) {
  std::vector<unsigned char> b(limit);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  while (got < limit) {
    ssize_t n = read(fd, b.data() + got, limit - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  b.resize(got);
  return b;
}

// True when the file may hide an LHA archive that ClamAV would not read:
// unpacked in every scan, as nothing else would unpack it. `b`: the file's
// first kLhaSearch bytes.
bool hides_lha(const std::string& path, const std::vector<unsigned char>& b) {
  if (b.size() < 7 || lha_header_at(b.data(), b.size(), 2)) return false;
  if (!embedded_lha(b.data(), b.size())) return false;
  std::vector<Entry> entries;
  return list_with_7z(path, "lzh", &entries) && !entries.empty();
}

// The self-extractor form the tester takes for LHA and unpacks itself.
bool lha_self_extractor(const std::vector<unsigned char>& b) {
  return b.size() >= 39 && b[0] == 'M' && b[1] == 'Z' && std::memcmp(b.data() + 36, "LHA", 3) == 0;
}

std::function<int()> unpacker(const std::string& path) {
  std::vector<unsigned char> head = head_of(path, kLhaSearch);
  const unsigned char* b = head.data();
  const size_t n = head.size();
  if (n < 7) return nullptr;
  if (std::memcmp(b, "PK\x03\x04", 4) == 0) return [path] { return unzip_main({"-d", path}); };
  if (b[0] == 0x60 && b[1] == 0xea) return [path] { return arj_main({"X", "-Y", path}); };
  if (b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-')
    return [path] { return lha_main({"X", path}); };
  if (b[0] == 0x1a && arc_kind_holds_entries(path))
    return [path] { return unpack_arc_kind(path, "SCAN"); };
  if (embedded_lha(b, n) && hides_lha(path, head)) return [path] { return lha_main({"X", path}); };
  return nullptr;
}

// The private directory, made on first use. In the run's workspace where
// there is one: it counts against the run's extraction budget and goes with
// it; else it is the account itself, so all the levels below share one
// budget, as a run's extractions do.
bool peek_dir(Peek* p) {
  if (!p->dir.empty()) return true;
  const char* ws = std::getenv("VOK_WORKSPACE");
  const char* t = std::getenv("TMPDIR");
  struct stat st;
  std::string base = ws && *ws && stat(ws, &st) == 0 && S_ISDIR(st.st_mode) ? ws
                     : t && *t                                              ? t
                                                                            : "/tmp";
  host::remove_abandoned_dirs(base, ".vokscan.");
  p->dir = make_temp_dir(base, ".vokscan.");
  if (p->dir.empty()) return false;
  // Held while this scan lives: a scan killed mid-way leaves a directory
  // whose lock is free, and the next scan there removes it.
  host::DirLock lock;
  if (host::hold_private_dir(p->dir, &lock)) lock.keep_for_life();
  if (!ws || !*ws) setenv("VOK_WORKSPACE", p->dir.c_str(), 1);
  return true;
}

// A Teledisk image keeps its sectors run-length coded or compressed: the
// scanner reads them only from the raw image, which libdsk writes. Nothing
// else ever unpacks one, so this is done in every scan.
bool is_teledisk(const std::string& path, const std::vector<unsigned char>& b) {
  if (b.size() < 2 || !((b[0] == 'T' && b[1] == 'D') || (b[0] == 't' && b[1] == 'd'))) return false;
  ToolRun run;
  run.argv = {"dskid", "-type", "tele", path};
  run.stdout_null = run.stderr_null = true;
  return run_tool(run).ok();
}

// No floppy holds more; a larger image is a bomb.
constexpr int64_t kMaxImageBytes = int64_t{64} << 20;

bool is_gif(const std::vector<unsigned char>& b) {
  return b.size() >= 6 &&
         (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0);
}

// A GIF's comments and other extension blocks come in sub-blocks of at most
// 255 bytes, so a string may be cut where the scanner reads it: their data,
// joined, is scanned too. A picture too large to read whole is a finding.
void gif_into(const std::string& file, Peek* p) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || st.st_size > kMaxImageBytes) {
    p->sealed.push_back(file);
    return;
  }
  std::vector<unsigned char> b = head_of(file, static_cast<size_t>(st.st_size));
  std::string data;
  gif_extension_data(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), &data);
  if (data.empty()) return;
  std::string into = peek_dir(p) ? make_temp_dir(p->dir, "g.") : "";
  if (into.empty() || !write_file(into + "/BLOCKS.DAT", data)) {
    p->sealed.push_back(file);
    return;
  }
  p->files.push_back(into + "/BLOCKS.DAT");
}

void image_into(const std::string& file, Peek* p) {
  std::string into = peek_dir(p) ? make_temp_dir(p->dir, "d.") : "";
  Budget budget;
  if (into.empty() || !budget.open(into)) {
    p->sealed.push_back(file);
    return;
  }
  const std::string raw = into + "/IMAGE.RAW";
  ToolRun run;
  run.argv = {"dsktrans", "-itype", "tele", file, "-otype", "raw", raw};
  run.stdout_null = run.stderr_null = true;
  run.own_group = true;
  run.file_size_limit = std::min(kMaxImageBytes, budget.bytes_left());
  struct stat st;
  if (run.file_size_limit <= 0 || !run_tool(run).ok() || lstat(raw.c_str(), &st) != 0) {
    p->sealed.push_back(file);
    return;
  }
  budget.charge(st.st_size, 1);
  p->files.push_back(raw);
}

void peek_into(const std::string& file, Peek* p) {
  if (!unpacker(file)) return;
  if (!peek_dir(p)) {
    p->sealed.push_back(file);
    return;
  }
  std::vector<std::string> todo = {file};
  for (int level = 0; !todo.empty(); ++level) {
    std::vector<std::string> next;
    for (const std::string& f : todo) {
      std::string into = make_temp_dir(p->dir, "p.");
      const std::string back = start_dir();
      bool ok = !into.empty() && level < kMaxTreeDepth && chdir(into.c_str()) == 0;
      if (ok) {
        remember_start_dir();
        std::function<int()> unpack = unpacker(f);
        ok = unpack && unpack() == kPass;
        if (chdir(back.c_str()) != 0) ok = false;
        remember_start_dir();
      }
      if (!ok) {
        p->sealed.push_back(f);
        continue;
      }
      ScanSet got;
      std::string err;
      if (!walk(into, true, &got, &err) || !got.too_deep.empty()) {
        p->sealed.push_back(f);
        continue;
      }
      for (const std::string& g : got.files) {
        p->files.push_back(g);
        if (unpacker(g)) next.push_back(g);
      }
    }
    todo = std::move(next);
  }
}

}  // namespace

ScanLimits scan_limits() {
  ScanLimits l;
  l.scan_size = std::max(l.scan_size, extract_max_setting());
  l.files = std::max(l.files, extract_entries_setting());
  return l;
}

int scan_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage("SCAN", args);
  if (args[0] == "--check") return check_main();
  std::string target;
  if (!map_path(args[0], &target)) {
    say("SCAN: cannot find " + args[0]);
    return kScanError;
  }
  bool sub = false;
  for (size_t i = 1; i < args.size(); ++i) sub |= arg_eq(args[i], "/sub");
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    say("SCAN: cannot find " + args[0]);
    return kScanError;
  }
  ScanSet set;
  if (S_ISDIR(st.st_mode)) {
    std::string err;
    if (!walk(target, sub, &set, &err)) {
      say("SCAN: cannot read " + dos_form(err));
      return kScanError;
    }
  } else if (S_ISREG(st.st_mode)) {
    set.files.push_back(target);
  }
  // The upload this tree came from, named by the tester for its first scan:
  // its bytes outside every entry are scanned too.
  if (const char* up = std::getenv("VOK_UPLOAD"); up && *up && S_ISDIR(st.st_mode)) {
    struct stat ust;
    if (lstat(up, &ust) == 0 && S_ISREG(ust.st_mode)) set.files.push_back(up);
  }
  std::string last;
  for (const std::string& p : set.too_deep) {
    if (dir_name(p) != last) say(dos_form(dir_name(p)) + ": nested too deep to scan FOUND");
    last = dir_name(p);
  }
  if (!set.too_deep.empty()) return kScanFound;
  if (set.files.empty()) return kScanClean;
  Peek peek;
  if (S_ISREG(st.st_mode)) peek_into(target, &peek);
  std::vector<std::string> all = set.files;
  all.insert(all.end(), peek.files.begin(), peek.files.end());
  for (const std::string& f : all) {
    // One read of its head tells what more a file needs.
    const std::vector<unsigned char> head = head_of(f, kLhaSearch);
    if (is_teledisk(f, head)) {
      image_into(f, &peek);
    } else if (is_gif(head)) {
      gif_into(f, &peek);
    } else if (!lha_self_extractor(head) && hides_lha(f, head)) {
      peek_into(f, &peek);
    }
  }
  int rc = kScanClean;
  for (const std::string& f : peek.sealed) {
    say(dos_form(f) + ": an archive that cannot be unpacked to scan FOUND");
    rc = kScanFound;
  }
  if (rc == kScanClean) {
    set.files.insert(set.files.end(), peek.files.begin(), peek.files.end());
    rc = scan_files(set.files);
  }
  remove_tree(peek.dir);
  return rc;
}

}  // namespace kit
