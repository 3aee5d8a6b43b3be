// SCAN.EXE over ClamAV's clamscan with the kit's own signature database.
//
// The tester hands a directory with "/sub" (the tree options) or a single
// file. SCAN.EXE walks the tree itself and hands clamscan the list of files:
// clamscan's own walk stops silently at its directory depth and at paths too
// long to open, and either would let a file pass unseen. Anything the scanner
// skips for a limit is a finding (alert-exceeds-max). Exit 0 clean, 1 found,
// 2 error; anything but 0 fails the upload. Nothing is ever downloaded: the
// database lies beside the kit.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/dos_fs.h"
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

// The limits, each past what the kit can extract or at ClamAV's ceiling.
std::vector<std::string> limit_options() {
  return {"--alert-exceeds-max", "--max-filesize=" + std::to_string(kScanMaxFileSize),
          "--max-scansize=" + std::to_string(kScanMaxScanSize),
          "--max-recursion=" + std::to_string(kScanMaxRecursion),
          "--max-files=" + std::to_string(kScanMaxFiles)};
}

// A name with a line end or blanks at either end cannot stand in clamscan's
// file list; it goes on the command line.
bool fits_file_list(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos) return false;
  return path.back() != ' ' && path.back() != '\t';
}

int clamscan(const std::vector<std::string>& files) {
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
  // The list goes in on standard input, from memory: no file left behind.
  int fd = memfd_create("vokscan", MFD_CLOEXEC);
  if (fd < 0) return kScanError;
  bool written = write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size());
  if (!written) {
    close(fd);
    return kScanError;
  }
  run.stdin_path = "/proc/self/fd/" + std::to_string(fd);
  run.argv.push_back("--file-list=/dev/stdin");
  run.argv.push_back("--");
  for (const std::string& f : odd) run.argv.push_back(f);
  run.capture = true;
  ToolResult r = run_tool(run);
  close(fd);
  show_findings(r.out);
  if (!r.started || r.timed_out || r.signal != 0) return kScanError;
  if (r.exit_code == kScanClean || r.exit_code == kScanFound) return r.exit_code;
  return kScanError;
}

}  // namespace

int scan_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage("SCAN", args);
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
  std::string last;
  for (const std::string& p : set.too_deep) {
    if (dir_name(p) != last) say(dos_form(dir_name(p)) + ": nested too deep to scan FOUND");
    last = dir_name(p);
  }
  if (!set.too_deep.empty()) return kScanFound;
  if (set.files.empty()) return kScanClean;
  return clamscan(set.files);
}

}  // namespace kit
