// Extraction that cannot write outside the current directory, whatever the
// archive holds. The tool unpacks into a fresh private directory (its writes
// confined there where the kernel allows it); then everything that is not a
// plain file or directory is removed, hard links are broken, and the rest is
// moved into the current directory. Directory structure is kept.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/kit.h"

namespace kit {

namespace {

// DOS could hold no more than about 32 levels in its 64-character paths; 64
// keeps every real archive, and bounds the tester's sweeps, which walk the
// whole tree once per directory (their cost grows with the cube of the depth).
constexpr int kMaxDepth = 64;

// A hard link shares its inode with a file the tool linked to, maybe outside:
// later attribute changes must not reach that file, so it becomes a copy.
bool break_hard_link(int dirfd, const char* name) {
  int in = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const char* tmp_name = ".vokl.tmp";
  unlinkat(dirfd, tmp_name, 0);
  int out = openat(dirfd, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buf, static_cast<size_t>(n)) == n;
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  if (ok) ok = renameat(dirfd, tmp_name, dirfd, name) == 0;
  if (!ok) {
    unlinkat(dirfd, tmp_name, 0);
    unlinkat(dirfd, name, 0);
  }
  return ok;
}

// Keeps regular files and directories only. True when a tree too deep to
// walk had to go: its contents were never seen.
bool sanitize(int dirfd, const std::string& path, int depth) {
  bool dropped = false;
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return dropped;
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      names.push_back(de->d_name);
    }
  }
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      fchmodat(dirfd, n.c_str(), 0755, 0);
      int sub = depth < kMaxDepth
                    ? openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
      if (sub >= 0) {
        dropped |= sanitize(sub, path + "/" + n, depth + 1);
      } else {
        remove_tree(path + "/" + n);  // too deep to walk safely: it goes
        dropped = true;
      }
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1 && !break_hard_link(dirfd, n.c_str())) continue;
      // No set-id bits, no execute bits; the owner can read. The owner's write
      // bit is the DOS read-only attribute and stays as the archive had it.
      fchmodat(dirfd, n.c_str(), (st.st_mode & 0666) | S_IRUSR, 0);
    } else {
      // Symlinks, FIFOs, devices, sockets.
      unlinkat(dirfd, n.c_str(), 0);
    }
  }
  closedir(d);
  return dropped;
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
    if (S_ISDIR(s.st_mode) && S_ISDIR(t.st_mode) && depth < kMaxDepth) {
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

ToolResult extract_confined(std::vector<std::string> argv) {
  ToolResult res;
  char cwd_buf[4096];
  if (getcwd(cwd_buf, sizeof cwd_buf) == nullptr) return res;
  std::string cwd = cwd_buf;
  std::string priv = make_temp_dir(cwd, ".vokx.");
  if (priv.empty()) return res;

  ToolRun run;
  run.argv = std::move(argv);
  run.cwd = priv;
  run.confine_to = priv;
  res = run_tool(run);

  chmod(priv.c_str(), 0700);  // an entry named "." may have changed it
  int pfd = open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // An archive whose tree was too deep to take in whole did not extract: its
  // deepest files would otherwise pass unscanned.
  if (pfd >= 0 && sanitize(pfd, priv, 0)) {
    std::fprintf(stderr, "Directories nested more than %d deep: the archive is refused.\n",
                 kMaxDepth);
    res.refused = true;
  }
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
  return res;
}

}  // namespace kit
