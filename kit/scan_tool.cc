// SCAN.EXE over ClamAV with the kit's own signature database.
//
// The tester hands a directory with "/sub" (the tree options) or a single
// file. SCAN.EXE walks the tree itself: clamscan's own walk stops silently
// at its directory depth and at paths too long to open, and either would let
// a file pass unseen. Every file is first looked into with the kit's own
// tools (peek.h), and what came out is scanned with it. Anything the scanner
// skips for a limit is a finding (alert-exceeds-max). Nothing is ever
// downloaded: the database lies beside the kit.
//
// ClamAV runs in this process (libclamav, ScanEngine): each file the look
// reads is scanned from the bytes the look read, so no file is read twice.
// VOK_SCANNER=clamscan, or a libclamav that cannot be loaded, hands the list
// of files to clamscan instead.
//
// No scan is believed that did not prove itself: the canaries (the test
// string alone and in a ZIP) go into every scan and must be reported, and
// an error line voids a scan whatever its exit code. The answers are kit.h's
// kScan* codes: a signature is a virus, a scan that did not scan is an
// error, and something the kit could not unpack or that is encrypted is
// unreadable, never clean and never a virus.
//
// With VOK_CLAMD the files go to a running clamd instead, which has its
// database loaded already. A daemon that cannot be reached, answers with an
// error, misses a canary, or whose configuration could let a file pass that
// the kit's own scan would catch, is not clean and not a virus: the scan
// falls back to libclamav (or clamscan) with the same database, and says so.
// Only when that fails too does the scan fail, as "scanner unavailable" or
// "scanner did not scan".
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "host/dos_fs.h"
#include "kit/budget.h"
#include "kit/kit.h"
#include "kit/outside_bytes.h"
#include "kit/peek.h"
#include "kit/scan_cache.h"
#include "kit/scanner.h"

namespace kit {

namespace {

std::string dos_form(const std::string& host_path) {
  std::string dos;
  return host::dos_from_host(host_path, &dos) ? dos : host_path;
}

// Files scanned in place of another, and what the sysop is shown instead.
std::vector<std::pair<std::string, std::string>> g_shown_as;

std::string shown_path(const std::string& host_path) {
  for (const auto& [path, shown] : g_shown_as) {
    if (path == host_path) return shown;
  }
  return dos_form(host_path);
}

// What a walk found: the files to scan, and entries no scanner can open by
// name (their path is longer than the host takes), which leave the tree
// unscannable.
struct ScanSet {
  std::vector<std::string> files;
  std::vector<std::string> too_deep;
  std::vector<struct stat> stats;    // of files, for the cache
  const ScanCache* cache = nullptr;  // files it has seen are left out
  size_t seen = 0;                   // ... and how many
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
  // Each name looked up in the directory already open, not from the root.
  const int fd = dirfd(d);
  bool ok = true;
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    if (path.size() >= PATH_MAX) {
      set->too_deep.push_back(path);
      continue;
    }
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (S_ISREG(st.st_mode)) {
      if (set->cache && set->cache->seen(st)) {
        ++set->seen;
        continue;
      }
      set->files.push_back(std::move(path));
      set->stats.push_back(st);
    } else if (S_ISDIR(st.st_mode) && sub) {
      if (!(ok = walk(path, sub, set, err))) break;
    }
  }
  closedir(d);
  return ok;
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

// The canaries' findings taken out of a report: what is left is the
// upload's.
void prove(const std::vector<std::string>& canaries, ScanReport* rep) {
  std::vector<std::pair<std::string, std::string>> upload;
  size_t proven = 0;
  for (auto& f : rep->found) {
    if (std::find(canaries.begin(), canaries.end(), f.first) != canaries.end()) {
      ++proven;
    } else {
      upload.push_back(std::move(f));
    }
  }
  rep->found = std::move(upload);
  rep->proven = rep->answered && proven == canaries.size();
}

// One session per canary: the daemon's session ends at its first finding.
ScanReport through_daemon(const Daemon& d, const std::vector<std::string>& files,
                          const std::vector<std::string>& canaries) {
  ScanReport rep;
  ClamdResult r = clamd_scan(d.addr, d.conf, files);
  rep.found = std::move(r.found);
  rep.answered = r.reached || !rep.found.empty();
  rep.why = r.why;
  if (!rep.found.empty() || !rep.answered) return rep;
  for (const std::string& c : canaries) {
    ClamdResult proof = clamd_scan(d.addr, d.conf, {c});
    if (!proof.found.empty()) rep.found.push_back({c, proof.found[0].second});
  }
  prove(canaries, &rep);
  if (!rep.proven) rep.why = "it did not report its canary";
  return rep;
}

// Who scans. The daemon where it is wanted and its configuration holds the
// kit's limits; else libclamav in this process, which scans what the look
// reads as it reads it; else (VOK_SCANNER=clamscan, or no libclamav here)
// clamscan.
class Scanner {
 public:
  explicit Scanner(const ScanDir& dir) : dir_(dir), daemon_(daemon_from_env()) {
    if (const std::string bad = scanner_setting_problem(); !bad.empty())
      note("SCAN: " + bad + "; scanning with libclamav", bad + ": scanned with libclamav");
    if (daemon_first()) return;
    if (!clamscan_wanted()) open_engine();
    if (daemon_.wanted) {
      fall_back("clamd at " + daemon_.addr.text + " not used (" + daemon_.why + ")");
    } else if (!engine_open_ && !engine_why_.empty()) {
      fall_back("");
    }
  }

  // Where the look hands each file's bytes: scanned there, once.
  void attach(Peek* peek) {
    if (!engine_open_) return;
    peek->read = [this](const std::string& path, std::string_view bytes) {
      engine_.scan_bytes(path, bytes, &early_);
      read_.insert(path);
    };
  }

  // The answer for `files` (and what the look handed over): the daemon's
  // when it proves itself, else the engine's or clamscan's.
  ScanReport scan(const std::vector<std::string>& files) {
    std::vector<std::string> canaries = make_canaries(dir_.path);
    if (canaries.empty()) {
      ScanReport none;
      none.why = "no room for the canaries in " + dir_.path;
      return none;
    }
    if (daemon_first()) {
      ScanReport r = through_daemon(daemon_, files, canaries);
      if (!r.found.empty() || r.proven) return r;
      if (!clamscan_wanted()) open_engine();
      fall_back("clamd at " + daemon_.addr.text + " not used (" + r.why + ")");
    }
    if (!engine_open_) {
      std::vector<std::string> all = files;
      all.insert(all.end(), canaries.begin(), canaries.end());
      ScanReport r = clamscan_files(all, dir_.temp);
      prove(canaries, &r);
      return r;
    }
    ScanReport r = std::move(early_);
    for (const std::string& f : files) {
      if (!read_.count(f)) engine_.scan_file(f, &r);
    }
    for (const std::string& c : canaries) engine_.scan_file(c, &r);
    r.answered = true;
    prove(canaries, &r);
    return r;
  }

 private:
  bool daemon_first() const { return daemon_.wanted && daemon_.why.empty(); }

  void open_engine() {
    if (engine_open_ || !engine_why_.empty()) return;
    engine_open_ = engine_.open(dir_.temp, &engine_why_);
  }

  // Says why the preferred scanner is not used, and which one is.
  void fall_back(const std::string& why) {
    std::string what = why;
    if (!engine_open_ && !engine_why_.empty() && !clamscan_wanted())
      what += (what.empty() ? "" : "; ") + engine_why_;
    const std::string with = engine_open_ ? "libclamav" : "clamscan";
    note("SCAN: " + what + "; scanning with " + with, what + ": scanned with " + with);
  }

  const ScanDir& dir_;
  Daemon daemon_;
  ScanEngine engine_;
  bool engine_open_ = false;
  std::string engine_why_;
  ScanReport early_;
  std::unordered_set<std::string> read_;
};

// The verdict: a signature found is a virus; else a scanner that did not
// answer, or did not report its canaries, did not scan; else whatever it
// could not read, the kit could not unpack, or was encrypted is unreadable;
// else clean.
int verdict(const ScanReport& rep, const Peek& peek) {
  auto named = [&peek](const std::string& path) { return peek_name(peek, path, shown_path); };
  std::vector<const std::pair<std::string, std::string>*> encrypted;
  bool found = false;
  for (const auto& f : rep.found) {
    if (encrypted_finding(f.second)) {
      encrypted.push_back(&f);
    } else {
      say(named(f.first) + ": " + f.second + " FOUND");
      found = true;
    }
  }
  if (found) return kScanFound;
  if (!rep.answered) {
    note("SCAN: scanner unavailable: " + rep.why,
         "Scanner unavailable (" + rep.why + "): the upload fails the scan");
    return kScanError;
  }
  if (!rep.proven) {
    const std::string why =
        "it did not report its canary" + (rep.errors.empty() ? "" : ": " + rep.errors);
    note("SCAN: scanner did not scan: " + why,
         "Scanner did not scan (" + why + "): the upload fails the scan");
    return kScanError;
  }
  std::vector<std::string> unread;
  if (!rep.errors.empty())
    unread.push_back("the scanner could not read it all (" + rep.errors + ")");
  for (const auto* f : encrypted) unread.push_back(named(f->first) + " is encrypted");
  for (const std::string& f : peek.sealed) unread.push_back(named(f) + " cannot be unpacked");
  for (const std::string& u : unread) say("SCAN: " + u + ": not scanned");
  if (!unread.empty()) {
    note("SCAN: what the file holds cannot all be scanned",
         unread[0] + ": the upload cannot be scanned whole");
    return kScanUnreadable;
  }
  return kScanClean;
}

// The upload's bytes outside its entries, cut out into the scan's directory
// (kit/outside_bytes.h); for a kind the kit does not cut, the whole upload
// made unopenable as that kind; the upload itself where neither is made.
// Findings in the cut name the upload.
std::string outside_of(const std::string& upload, const std::string& dir, std::string* seams) {
  seams->clear();
  const std::string cut = dir + "/" + base_name(upload);
  bool has_seams = false;
  const char* kind = std::getenv("VOK_UPLOAD_KIND");
  if (!write_outside_bytes(upload, cut, cut + ".SEAMS", &has_seams, kind ? kind : "")) {
    if (!kind || !write_unopened_copy(upload, kind, cut)) return upload;
    g_shown_as.emplace_back(cut, dos_form(upload));
    return cut;
  }
  g_shown_as.emplace_back(cut, dos_form(upload) + " (outside its entries)");
  if (has_seams) {
    *seams = cut + ".SEAMS";
    g_shown_as.emplace_back(*seams, dos_form(upload) + " (across an entry's edge)");
  }
  return cut;
}

// One line per thing checked, "ok ..." or "FAIL ...: what to do".
int check_main() {
  int failed = 0;
  auto ok = [](const std::string& what) { say("ok " + what); };
  auto fail = [&failed](const std::string& what, const std::string& fix) {
    say("FAIL " + what + ": " + fix);
    ++failed;
  };
  ScanDir dir;
  std::string dir_why = "no room for them";
  std::vector<std::string> canaries;
  if (!open_scan_dir(&dir, &dir_why) || (canaries = make_canaries(dir.path)).empty()) {
    fail("no test file could be written (" + dir_why + ")", "make TMPDIR a writable directory");
    close_scan_dir(&dir);
    return 1;
  }
  const std::string& sample = canaries[0];
  if (const std::string bad = scanner_setting_problem(); !bad.empty())
    fail(bad, "write VOK_SCANNER=clamscan, or leave it unset");
  // The scanner every scan falls back to: libclamav here, else clamscan.
  ScanEngine engine;
  std::string engine_why;
  std::string scanner = "clamscan";
  ScanReport v;
  if (!clamscan_wanted() && engine.open(dir.temp, &engine_why)) {
    scanner = "libclamav " + engine.version();
    for (const std::string& c : canaries) engine.scan_file(c, &v);
    v.answered = true;
  } else {
    if (!clamscan_wanted()) fail(engine_why, "install libclamav12; until then scans use clamscan");
    v = clamscan_files(canaries, dir.temp);
  }
  const size_t seen = v.found.size();
  if (v.answered && v.errors.empty() && seen == canaries.size()) {
    ok(scanner + " finds the test string with the database " + scan_signature_db() +
       ", alone and in a ZIP");
  } else {
    fail(scanner + " with the database " + scan_signature_db() +
             " does not find the test string (" +
             (!v.answered         ? v.why
              : !v.errors.empty() ? v.errors
              : seen == 0         ? std::string("it passed")
                                  : "not inside a ZIP") +
             ")",
         "install clamav, or point VOK_SCAN_DB at a ClamAV database");
  }
  Daemon d = daemon_from_env();
  if (!d.wanted) {
    ok("VOK_CLAMD is not set: scans use " + scanner);
  } else if (!d.address_ok) {
    fail(d.why, "write VOK_CLAMD=unix:PATH or VOK_CLAMD=tcp:HOST:PORT");
  } else {
    std::string version, why;
    if (!clamd_ping(d.addr, &version, &why)) {
      fail("clamd at " + d.addr.text + " does not answer (" + why + ")",
           "start clamd, or unset VOK_CLAMD; until then every scan falls back to " + scanner);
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
  close_scan_dir(&dir);
  return failed ? 1 : 0;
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
  // A tree scan leaves out what an earlier scan of this run found clean.
  ScanCache cache;
  if (S_ISDIR(st.st_mode)) {
    cache.open();
    set.cache = &cache;
    std::string err;
    if (!walk(target, sub, &set, &err)) {
      say("SCAN: cannot read " + dos_form(err));
      return kScanError;
    }
  } else if (S_ISREG(st.st_mode)) {
    set.files.push_back(target);
  }
  // The upload this tree came from, named by the tester for its first scan:
  // its bytes outside every entry are scanned too. Its own kind the tester
  // has unpacked; what lies further in is looked for.
  cache.done_asking();
  // The kit cuts those bytes out where it reads the kind (outside_of).
  std::string upload;
  if (const char* up = std::getenv("VOK_UPLOAD"); up && *up && S_ISDIR(st.st_mode)) {
    struct stat ust;
    if (lstat(up, &ust) == 0 && S_ISREG(ust.st_mode)) upload = up;
  }
  // No scanner can open these by name: not scanned, and no signature says
  // they are infected, so the upload cannot be scanned whole.
  std::string last;
  for (const std::string& p : set.too_deep) {
    if (dir_name(p) != last)
      say("SCAN: " + dos_form(dir_name(p)) + ": nested too deep to scan: not scanned");
    last = dir_name(p);
  }
  if (!set.too_deep.empty()) {
    note("SCAN: what the file holds cannot all be scanned",
         "a path too long to open: the upload cannot be scanned whole");
    return kScanUnreadable;
  }
  // Even when all was scanned before, the scanner proves itself again.
  if (set.files.empty() && upload.empty() && set.seen == 0) return kScanClean;

  ScanDir dir;
  std::string why;
  if (!open_scan_dir(&dir, &why)) {
    note("SCAN: scanner unavailable: " + why,
         "Scanner unavailable (" + why + "): the upload fails the scan");
    return kScanError;
  }
  // The archives a look unpacks count against the run's cap only while it
  // lasts: the tester counts those it extracts itself.
  Budget account;
  const bool counts = dir.in_workspace && account.open(dir.path);
  const int64_t archives_before = counts ? account.archives_counted() : 0;
  Scanner scanner(dir);
  Peek peek;
  peek.dir = dir.path;
  scanner.attach(&peek);
  LookMemo memo;
  if (dir.in_workspace) {
    memo.open();
    peek.memo = &memo;
  }
  for (const std::string& f : set.files) look_into(f, true, &peek);
  // The seams are only scanned: they hold the edges of files, cut short.
  std::string cut, seams;
  if (!upload.empty()) {
    cut = outside_of(upload, dir.path, &seams);
    look_into(cut, cut != upload, &peek);
  }
  // What the run judged whole already is not scanned again.
  const std::unordered_set<std::string> judged(peek.judged.begin(), peek.judged.end());
  std::vector<std::string> all;
  auto scan_too = [&](const std::string& f) {
    if (!f.empty() && !judged.count(f)) all.push_back(f);
  };
  for (const std::string& f : set.files) scan_too(f);
  scan_too(cut);
  scan_too(seams);
  for (const std::string& f : peek.files) scan_too(f);
  const int rc = verdict(scanner.scan(all), peek);
  // Each container opened whole: nothing in the look was sealed.
  if (rc == kScanClean && peek.sealed.empty()) memo.add(peek.opened);
  if (rc == kScanClean && cache.in_use()) {
    for (const struct stat& s : set.stats) cache.scanned(s);
    cache.save();
  }
  const bool in_run = dir.in_workspace;
  close_scan_dir(&dir);
  if (in_run) give_back(peek);
  if (counts) account.uncount_archives_since(archives_before);
  return rc;
}

}  // namespace kit
