// clamscan, held to the kit's limits and database, with a temporary
// directory of its own. Its exit code alone proves nothing: clamscan 1.4
// answers 0 after "Can't create temporary directory", so every error line
// voids the scan.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text_lines.h"
#include "kit/kit.h"
#include "kit/scanner.h"

namespace kit {

namespace {

std::string signature_db() {
  const char* db = std::getenv("VOK_SCAN_DB");
  if (db && *db) return db;
  return kit_dir() + "/vok.ndb";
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

bool starts(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string scan_signature_db() {
  return signature_db();
}

bool encrypted_finding(std::string_view what) {
  return starts(what, "Heuristics.Encrypted.");
}

ScanReport read_clamscan_output(std::string_view out, int exit_code) {
  ScanReport rep;
  size_t pos = 0;
  for (std::string_view line; vok::next_line(out, &pos, &line);) {
    if (line.empty()) continue;
    if (starts(line, "LibClamAV Error") || starts(line, "ERROR") || starts(line, "WARNING: ") ||
        ends(line, " ERROR")) {
      if (rep.errors.empty()) rep.errors = std::string(line);
      continue;
    }
    if (ends(line, " FOUND")) {
      const size_t cut = line.rfind(": ", line.size() - 6);
      if (cut != std::string_view::npos) {
        rep.found.push_back({std::string(line.substr(0, cut)),
                             std::string(line.substr(cut + 2, line.size() - 6 - cut - 2))});
      }
    }
  }
  rep.answered = exit_code == 0 || exit_code == 1;
  if (!rep.answered) {
    rep.why = rep.errors.empty() ? "clamscan ended with " + std::to_string(exit_code) : rep.errors;
  } else if (exit_code == 1 && rep.found.empty() && rep.errors.empty()) {
    rep.errors = "clamscan reported a finding it did not name";
  }
  return rep;
}

ScanReport clamscan_files(const std::vector<std::string>& files, const std::string& temp_dir) {
  ScanReport rep;
  ToolRun run;
  run.argv = {"clamscan",
              "--no-summary",
              "--infected",
              "--stdout",
              "--alert-encrypted",
              "--follow-dir-symlinks=0",
              "--follow-file-symlinks=0",
              "--tempdir=" + temp_dir,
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
  if (fd < 0 || write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
    rep.why = std::string("no room for the file list: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return rep;
  }
  run.stdin_path = "/proc/self/fd/" + std::to_string(fd);
  run.argv.push_back("--file-list=/dev/stdin");
  run.argv.push_back("--");
  for (const std::string& f : odd) run.argv.push_back(f);
  run.capture = true;
  run.stderr_to_out = true;
  ToolResult r = run_tool(run);
  close(fd);
  if (!r.started) {
    rep.why = "clamscan could not be started";
  } else if (r.timed_out) {
    rep.why = "clamscan ran out of time";
  } else if (r.signal != 0) {
    rep.why = "clamscan was ended by signal " + std::to_string(r.signal);
  } else {
    rep = read_clamscan_output(r.out, r.exit_code);
  }
  return rep;
}

}  // namespace kit
