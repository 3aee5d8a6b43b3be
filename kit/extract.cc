// Extraction that cannot write outside the current directory, whatever the
// archive holds. The entries are checked before the tool runs (names, and two
// that would land on one file); the tool writes straight into the current
// directory where Landlock confines its writes there, else into a fresh
// private directory whose contents are moved in afterwards. Either way the
// run's budget holds the tool while it writes, and then everything that is
// not a plain file or directory is removed and hard links are broken.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "host/dos_fs.h"
#include "kit/budget.h"
#include "kit/kit.h"

namespace kit {

namespace {

// A hard link shares its inode with a file the tool linked to, maybe outside:
// later attribute changes must not reach that file, so it becomes a copy.
bool break_hard_link(int dirfd, const char* name) {
  int in = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  // A fresh name: an entry of the archive may bear any fixed one.
  std::random_device rd;
  std::string tmp;
  int out = -1;
  for (int tries = 0; out < 0 && tries < 100; ++tries) {
    tmp = ".vokl." + std::to_string(rd());
    out = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  const char* tmp_name = tmp.c_str();
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(out, buf, static_cast<size_t>(n));
  }
  // The copy keeps the file's date: the date limit reads it.
  struct stat st;
  if (ok && fstat(in, &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  if (ok) ok = renameat(dirfd, tmp_name, dirfd, name) == 0;
  if (!ok) {
    if (out >= 0) unlinkat(dirfd, tmp_name, 0);
    unlinkat(dirfd, name, 0);
  }
  return ok;
}

struct Sanitized {
  TreeTotals totals;      // everything the tool made
  int64_t largest = 0;    // the largest file
  bool too_deep = false;  // a tree deeper than the bound had to go unseen
  bool clash = false;     // two names of one directory are one to DOS
};

// Keeps regular files and directories only. depth: levels from the workspace
// root down to dirfd.
void sanitize(int dirfd, const std::string& path, int depth, Sanitized* out) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return;
  }
  rewinddir(d);  // the watch may have read through this descriptor
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      names.push_back(de->d_name);
    }
  }
  std::set<std::string> keys;
  for (const std::string& n : names) {
    ++out->totals.entries;
    if (!keys.insert(host::dos_name_key(n)).second) out->clash = true;
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07777) != 0755) fchmodat(dirfd, n.c_str(), 0755, 0);
      int sub = depth < kMaxTreeDepth
                    ? openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
      if (sub >= 0) {
        sanitize(sub, path + "/" + n, depth + 1, out);
      } else {
        remove_tree(path + "/" + n);  // too deep to walk safely: it goes
        out->too_deep = true;
      }
    } else if (S_ISREG(st.st_mode)) {
      out->totals.bytes += st.st_size;
      if (st.st_size > out->largest) out->largest = st.st_size;
      if (st.st_nlink > 1 && !break_hard_link(dirfd, n.c_str())) continue;
      // No set-id bits, no execute bits; the owner can read. The owner's write
      // bit is the DOS read-only attribute and stays as the archive had it.
      const mode_t mode = (st.st_mode & 0666) | S_IRUSR;
      if ((st.st_mode & 07777) != mode) fchmodat(dirfd, n.c_str(), mode, 0);
    } else {
      // Symlinks, FIFOs, devices, sockets.
      unlinkat(dirfd, n.c_str(), 0);
    }
  }
  closedir(d);
}

// Moves what src holds into dst; an existing directory is merged, an
// existing plain file is replaced (the tools overwrite), anything else stays.
void merge(int srcfd, int dstfd, int depth) {
  DIR* d = fdopendir(srcfd);
  if (!d) {
    close(srcfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      names.push_back(de->d_name);
    }
  }
  for (const std::string& n : names) {
    struct stat s, t;
    if (fstatat(srcfd, n.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (fstatat(dstfd, n.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) continue;
      if (renameat2(srcfd, n.c_str(), dstfd, n.c_str(), RENAME_NOREPLACE) != 0 && errno == EINVAL) {
        renameat(srcfd, n.c_str(), dstfd, n.c_str());
      }
      continue;
    }
    if (S_ISDIR(s.st_mode) && S_ISDIR(t.st_mode) && depth <= kMaxTreeDepth) {
      int a = openat(srcfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int b = openat(dstfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (a >= 0 && b >= 0) {
        merge(a, b, depth + 1);
        a = -1;
      }
      if (a >= 0) close(a);
      if (b >= 0) close(b);
    } else if (S_ISREG(s.st_mode) && S_ISREG(t.st_mode)) {
      renameat(srcfd, n.c_str(), dstfd, n.c_str());
    }
  }
  closedir(d);
}

}  // namespace

ToolResult extract_checked(std::string_view role, std::vector<std::string> argv, bool listed,
                           const std::vector<Entry>& entries) {
  ToolResult res;
  res.refused = true;
  const std::string who(role);
  if (!listed) {
    say(who + ": archive refused: its entries cannot be listed");
    return res;
  }
  if (std::string why = entries_refusal(entries); !why.empty()) {
    say(who + ": archive refused: " + why);
    return res;
  }
  const std::string cwd = start_dir();
  Budget budget;
  if (cwd.empty() || !budget.open(cwd)) return res;
  if (budget.depth() > kMaxTreeDepth) {
    tell_cap(role, budget.cap_text(Budget::Cap::kDepth));
    return res;
  }
  const int64_t bytes_left = budget.bytes_left();
  const int64_t entries_left = budget.entries_left();
  if (static_cast<int64_t>(entries.size()) > entries_left) {
    tell_cap(role, budget.cap_text(Budget::Cap::kEntries));
    return res;
  }
  if (bytes_left <= 0) {
    tell_cap(role, budget.cap_text(budget.bytes_cap_kind()));
    return res;
  }
  // Below the workspace root lies an archive found inside the upload.
  if (budget.depth() > 0 && !budget.count_archive()) {
    tell_cap(role, budget.cap_text(Budget::Cap::kArchives));
    return res;
  }
  // No one file may pass what is left, nor what the scanner reads.
  const int64_t file_limit = bytes_left < kMaxFileBytes ? bytes_left : kMaxFileBytes;

  ToolRun run;
  run.argv = std::move(argv);
  run.own_group = true;
  run.file_size_limit = file_limit;

  // Straight in, where the kernel confines the tool to the current directory.
  std::string priv;
  int into = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (into < 0) return res;
  WriteWatch direct(into, bytes_left, entries_left);
  run.cwd = cwd;
  run.confine_to = cwd;
  run.confine_required = true;
  run.watch = [&direct](int pid) { return direct(pid); };
  if (landlock_available()) {
    res = run_tool(run);
  } else {
    res.unconfined = true;
  }
  const WriteWatch* watch = &direct;
  TreeTotals base;
  std::optional<WriteWatch> fallback;
  if (res.unconfined) {
    close(into);
    into = -1;
    priv = make_temp_dir(cwd, ".vokx.");
    if (priv.empty()) return res;
    into = open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (into < 0) {
      remove_tree(priv);
      return res;
    }
    fallback.emplace(into, bytes_left, entries_left);
    run.cwd = priv;
    run.confine_to = priv;  // where the kernel allows it
    run.confine_required = false;
    run.watch = [&fallback](int pid) { return (*fallback)(pid); };
    res = run_tool(run);
    watch = &*fallback;
  } else {
    base = direct.base();
  }

  if (!priv.empty()) chmod(priv.c_str(), 0700);  // an entry named "." may have changed it
  Sanitized s;
  sanitize(into, priv.empty() ? cwd : priv, budget.depth(), &s);  // closes `into`
  const int64_t bytes = s.totals.bytes - base.bytes;
  const int64_t made = s.totals.entries - base.entries;
  budget.charge(bytes, made);

  Budget::Cap met = Budget::Cap::kNone;
  const bool hit_file_limit = res.signal == SIGXFSZ || (!res.ok() && s.largest >= file_limit);
  if (watch->met() == Budget::Cap::kExtractMax || bytes > bytes_left || hit_file_limit) {
    met = hit_file_limit && file_limit < bytes_left ? Budget::Cap::kFileSize
                                                    : budget.bytes_cap_kind();
  }
  if (watch->met() == Budget::Cap::kEntries || made > entries_left) met = Budget::Cap::kEntries;
  // An archive whose tree was too deep to take in whole did not extract: its
  // deepest files would otherwise pass unscanned.
  if (s.too_deep) met = Budget::Cap::kDepth;
  res.refused = false;
  if (met != Budget::Cap::kNone) {
    tell_cap(role, budget.cap_text(met));
    res.refused = true;
  } else if (s.clash) {
    say(who + ": archive refused: two entries landed on one file");
    res.refused = true;
  }
  if (!priv.empty()) {
    // Whatever came out is moved in, also after a failure: the scan must see
    // everything a damaged archive let out.
    int src = open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int dst = open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src >= 0 && dst >= 0) {
      merge(src, dst, 0);
      src = -1;
    }
    if (src >= 0) close(src);
    if (dst >= 0) close(dst);
    remove_tree(priv);
  }
  return res;
}

}  // namespace kit
