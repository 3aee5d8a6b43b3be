// The extraction budget of one tester run. Every extraction of a run (the
// upload's and each inner one, each a kit process of its own) draws on one
// account, the run's (host/run_account.h), so the cap holds whatever file
// system the scratch drive has. A kit tool started outside a run (by hand,
// or SCAN.EXE on its own) makes an account of its own for itself. The caps
// are fixed at the run's first extraction: VOK_EXTRACT_MAX (or the default)
// and the scratch drive's free space as reported, less a reserve.
#include "kit/budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "host/dos_fs.h"
#include "host/drives.h"
#include "host/env_number.h"
#include "host/run_account.h"
#include "kit/scanner.h"

namespace kit {

namespace {

static_assert(kMaxFileBytes < kScanMaxFileSize, "every extracted file must be scannable");

// The record: "1 KIND CAP USED ENTRIES ARCHIVES", KIND M for
// VOK_EXTRACT_MAX, F for the drive's free space; ARCHIVES, those unpacked
// inside the upload, may be missing (none yet).
bool parse_record(const std::string& r, char* kind, long long* cap, long long* used,
                  long long* entries, long long* archives) {
  *archives = 0;
  const int n =
      std::sscanf(r.c_str(), "1 %c %lld %lld %lld %lld", kind, cap, used, entries, archives);
  return (n == 4 || n == 5) && (*kind == 'M' || *kind == 'F');
}

std::string record_text(char kind, long long cap, long long used, long long entries,
                        long long archives) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "1 %c %lld %lld %lld %lld", kind, cap, used, entries, archives);
  return buf;
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Path components of `path` below `root`, or -1 when it is not below it.
int levels_below(const std::string& root, const std::string& path) {
  if (path == root) return 0;
  std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 1;
  for (size_t i = prefix.size(); i < path.size(); ++i) n += path[i] == '/';
  return n;
}

// The workspace holding `target`: the one the tester names, else the
// directory in the root of target's drive that holds it (X:\VOKTEMP.$$$).
std::string workspace_root(const std::string& target, std::string* drive_root) {
  std::string dos;
  if (host::dos_from_host(target, &dos) && dos.size() >= 3) {
    host::dos_resolve(dos.substr(0, 3), drive_root);
    *drive_root = real(*drive_root);
  }
  if (const char* ws = std::getenv("VOK_WORKSPACE"); ws && *ws) {
    std::string r = real(ws);
    if (!r.empty() && levels_below(r, target) >= 0) return r;
  }
  if (!dos.empty()) {
    size_t cut = dos.find('\\', 3);
    std::string top;
    if (host::dos_resolve(cut == std::string::npos ? dos : dos.substr(0, cut), &top) == 0) {
      top = real(top);
      if (!top.empty() && levels_below(top, target) >= 0) return top;
    }
  }
  return target;
}

int64_t setting(const char* name, int64_t fallback) {
  int64_t n;
  return host::env_number(name, &n) ? n : fallback;
}

int64_t free_less_reserve(const std::string& target, const std::string& drive_root) {
  int64_t free_bytes = -1;
  if (!drive_root.empty()) {
    std::string dos;
    if (host::dos_from_host(drive_root, &dos) && !dos.empty()) {
      free_bytes = host::disk_free(dos[0] - 'A' + 1);
    }
  }
  if (free_bytes < 0) {
    struct statvfs v;
    if (statvfs(target.c_str(), &v) != 0) return 0;
    free_bytes = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  }
  int64_t reserve = free_bytes / 16;
  if (reserve > kFreeReserveMax) reserve = kFreeReserveMax;
  return free_bytes - reserve;
}

}  // namespace

int64_t extract_max_setting() {
  return setting("VOK_EXTRACT_MAX", kDefaultExtractMax);
}

int64_t extract_archives_setting() {
  return setting("VOK_EXTRACT_ARCHIVES", kDefaultExtractArchives);
}

int64_t extract_entries_setting() {
  return setting("VOK_EXTRACT_ENTRIES", kDefaultExtractEntries);
}

bool Budget::open(const std::string& target) {
  target_ = real(target);
  if (target_.empty()) return false;
  std::string drive_root;
  root_ = workspace_root(target_, &drive_root);
  depth_ = levels_below(root_, target_);
  const int64_t free_now = free_less_reserve(target_, drive_root);

  // Outside a run, this process and what it starts are the run. Kit tools
  // never start kit tools, so the Debian tools are not handed it.
  if (!host::run_account_held() && !host::run_account_begin(false)) return false;
  bool ok = host::run_account_change([&](std::string* record) {
    char kind = 0;
    long long cap = 0, used = 0, entries = 0, archives = 0;
    if (parse_record(*record, &kind, &cap, &used, &entries, &archives)) {
      bytes_cap_ = cap;
      bytes_kind_ = kind == 'M' ? Cap::kExtractMax : Cap::kFreeSpace;
      bytes_used_ = used;
      entries_used_ = entries;
      return;
    }
    // The run's first extraction fixes the caps.
    bytes_cap_ = extract_max_setting();
    bytes_kind_ = Cap::kExtractMax;
    if (free_now < bytes_cap_) {
      bytes_cap_ = free_now;
      bytes_kind_ = Cap::kFreeSpace;
    }
    bytes_used_ = entries_used_ = 0;
    *record = record_text(bytes_kind_ == Cap::kExtractMax ? 'M' : 'F', bytes_cap_, 0, 0, 0);
  });
  // An account that cannot be kept is no account: nothing is extracted.
  if (!ok) return false;
  entries_cap_ = extract_entries_setting();
  // The drive may have filled since; it caps this extraction too.
  live_free_ = free_now;
  return true;
}

int64_t Budget::bytes_left() const {
  int64_t left = bytes_cap_ - bytes_used_;
  if (live_free_ < left) left = live_free_;
  return left < 0 ? 0 : left;
}

Budget::Cap Budget::bytes_cap_kind() const {
  return live_free_ < bytes_cap_ - bytes_used_ ? Cap::kFreeSpace : bytes_kind_;
}

int64_t Budget::entries_left() const {
  int64_t left = entries_cap_ - entries_used_;
  return left < 0 ? 0 : left;
}

void Budget::charge(int64_t bytes, int64_t entries) {
  // Added to what the account holds now, which another process of the run
  // may have charged since this one read it.
  host::run_account_change([&](std::string* record) {
    char kind = 0;
    long long cap = 0, used = 0, count = 0, archives = 0;
    if (!parse_record(*record, &kind, &cap, &used, &count, &archives)) {
      kind = bytes_kind_ == Cap::kExtractMax ? 'M' : 'F';
      cap = bytes_cap_;
    }
    bytes_used_ = used + bytes;
    entries_used_ = count + entries;
    *record = record_text(kind, cap, bytes_used_, entries_used_, archives);
  });
}

bool Budget::count_archive() {
  archives_cap_ = extract_archives_setting();
  bool within = false;
  const bool kept = host::run_account_change([&](std::string* record) {
    char kind = 0;
    long long cap = 0, used = 0, count = 0, archives = 0;
    if (!parse_record(*record, &kind, &cap, &used, &count, &archives)) return;
    if (archives >= archives_cap_) return;
    within = true;
    *record = record_text(kind, cap, used, count, archives + 1);
  });
  // A count that cannot be kept is a cap that cannot be held.
  return kept && within;
}

int64_t Budget::archives_counted() const {
  long long archives = 0;
  host::run_account_change([&](std::string* record) {
    char kind = 0;
    long long cap = 0, used = 0, count = 0;
    if (!parse_record(*record, &kind, &cap, &used, &count, &archives)) archives = 0;
  });
  return archives;
}

void Budget::uncount_archives_since(int64_t mark) {
  host::run_account_change([&](std::string* record) {
    char kind = 0;
    long long cap = 0, used = 0, count = 0, archives = 0;
    if (parse_record(*record, &kind, &cap, &used, &count, &archives) && archives > mark)
      *record = record_text(kind, cap, used, count, mark);
  });
}

std::string Budget::cap_text(Cap cap) const {
  switch (cap) {
    case Cap::kExtractMax:
      return "Extraction stopped: the cap on what one run extracts (VOK_EXTRACT_MAX, " +
             std::to_string(bytes_cap_) + " bytes) was met";
    case Cap::kFreeSpace:
      return "Extraction stopped: the scratch drive's free space less its reserve was met";
    case Cap::kEntries:
      return "Extraction stopped: the cap on entries one run extracts (VOK_EXTRACT_ENTRIES, " +
             std::to_string(entries_cap_) + ") was met";
    case Cap::kFileSize:
      return "Extraction stopped: a file grew past the largest the scanner reads (" +
             std::to_string(kMaxFileBytes) + " bytes)";
    case Cap::kArchives:
      return "Extraction refused: the cap on archives inside one upload (VOK_EXTRACT_ARCHIVES, " +
             std::to_string(archives_cap_) + ") was met";
    case Cap::kDepth:
      return "Extraction refused: directories nested more than " + std::to_string(kMaxTreeDepth) +
             " levels below the workspace";
    case Cap::kNone:
      break;
  }
  return "";
}

void tell_cap(std::string_view role, const std::string& text) {
  say(std::string(role) + ": " + text);
  // The tester's log says why the extraction failed.
  if (const char* log = std::getenv("VOK_ACTIVITY_LOG"); log && *log) {
    host::dos_append_file(log, "      " + text + "\r\n");
  }
}

TreeTotals measure_tree(int dirfd, int depth) {
  TreeTotals t;
  int fd = dup(dirfd);
  if (fd < 0) return t;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return t;
  }
  rewinddir(d);
  while (dirent* de = readdir(d)) {
    const char* n = de->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    ++t.entries;
    unsigned char type = de->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      if (fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      if (type == DT_REG) t.bytes += st.st_size;
    } else if (type == DT_REG && fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      t.bytes += st.st_size;
    }
    // Below the depth bound nothing is kept, so nothing there is counted.
    if (type == DT_DIR && depth < kMaxTreeDepth + 1) {
      int sub = openat(dirfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        TreeTotals s = measure_tree(sub, depth + 1);
        t.bytes += s.bytes;
        t.entries += s.entries;
        close(sub);
      }
    }
  }
  closedir(d);
  return t;
}

namespace {

int64_t written_by(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* w = std::strstr(buf, "wchar: ");
  return w ? std::atoll(w + 7) : -1;
}

}  // namespace

WriteWatch::WriteWatch(int dirfd, int64_t bytes_left, int64_t entries_left)
    : dirfd_(dirfd), bytes_left_(bytes_left), entries_left_(entries_left) {
  base_ = measure_tree(dirfd_, 0);
  struct statvfs v;
  counts_inodes_ = fstatvfs(dirfd_, &v) == 0 && v.f_files > 0;
  mark(0);
}

void WriteWatch::mark(int64_t wchar) {
  wchar_mark_ = wchar;
  struct statvfs v;
  if (fstatvfs(dirfd_, &v) == 0) {
    avail_mark_ = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
    inodes_mark_ = static_cast<int64_t>(v.f_ffree);
  }
  walked_at_ = host::monotonic_ms();
}

bool WriteWatch::operator()(int pid) {
  const int64_t room = bytes_left_ - seen_.bytes;
  const int64_t slots = entries_left_ - seen_.entries;
  // Cheap signs first: what the tool wrote, what the file system lost. Where
  // they cannot tell, the tree is walked now and then.
  int64_t wchar = written_by(pid);
  bool look = (wchar < 0 || !counts_inodes_) && host::monotonic_ms() - walked_at_ >= period_ms_;
  if (wchar >= 0 && wchar - wchar_mark_ > room) look = true;
  struct statvfs v;
  if (fstatvfs(dirfd_, &v) == 0) {
    int64_t avail = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
    if (avail_mark_ - avail > room) look = true;
    if (inodes_mark_ - static_cast<int64_t>(v.f_ffree) > slots) look = true;
  }
  if (!look) return true;
  const int64_t start = host::monotonic_ms();
  TreeTotals now = measure_tree(dirfd_, 0);
  seen_.bytes = now.bytes - base_.bytes;
  seen_.entries = now.entries - base_.entries;
  // A walk costs at most a tenth of the tool's time.
  const int64_t cost = host::monotonic_ms() - start;
  period_ms_ = cost * 10 > 200 ? cost * 10 : 200;
  mark(wchar >= 0 ? wchar : 0);
  if (seen_.bytes > bytes_left_) met_ = Budget::Cap::kExtractMax;
  if (seen_.entries > entries_left_) met_ = Budget::Cap::kEntries;
  return met_ == Budget::Cap::kNone;
}

}  // namespace kit
