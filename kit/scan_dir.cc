// The scan's private directory and the temporary directory inside it.
// clamscan answers clean when it cannot make its own temporary files, so it
// is given one that was just shown to work.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/dir_lock.h"
#include "host/rewrites.h"
#include "kit/kit.h"
#include "kit/scanner.h"

namespace kit {

namespace {

constexpr char kStem[] = ".vokscan.";
// Made under this name and renamed once its lock is held, and renamed back
// before it is removed, so that no scan's directory is ever seen without its
// lock: a scan killed in between leaves one, removed once ten minutes old.
constexpr char kNewStem[] = ".vokscan~";

// Those of scans killed mid-way. Looked for again on the way out: a scan
// killed just now may not have let go of its lock when this one began.
void remove_abandoned(const std::string& base) {
  host::remove_abandoned_dirs(base, kStem);
  host::remove_abandoned_dirs(base, kNewStem);
}

// A file and a directory can be made: there is room and a free inode.
bool usable(const std::string& dir, std::string* why) {
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) == 0 && vfs.f_files > 0 && vfs.f_favail < 16) {
    *why = dir + " has no free inodes";
    return false;
  }
  const std::string file = dir + "/probe", sub = dir + "/probe.d";
  if (!write_file(file, "probe")) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    return false;
  }
  unlink(file.c_str());
  if (mkdir(sub.c_str(), 0700) != 0) {
    *why = "cannot make a directory in " + dir + ": " + std::strerror(errno);
    return false;
  }
  rmdir(sub.c_str());
  return true;
}

}  // namespace

bool open_scan_dir(ScanDir* d, std::string* why) {
  const char* ws = std::getenv("VOK_WORKSPACE");
  const char* t = std::getenv("TMPDIR");
  struct stat st;
  const bool in_workspace = ws && *ws && stat(ws, &st) == 0 && S_ISDIR(st.st_mode);
  const std::string base = in_workspace ? ws : t && *t ? t : "/tmp";
  d->in_workspace = in_workspace;
  // What lies in a workspace came from the upload: nothing there is removed
  // for its name. The tester wipes the workspace.
  if (!in_workspace) remove_abandoned(base);
  const std::string made = make_temp_dir(base, kNewStem);
  if (made.empty()) {
    *why = "cannot make a directory in " + base + ": " + std::strerror(errno);
    return false;
  }
  d->lock = std::make_unique<host::DirLock>();
  host::hold_private_dir(made, d->lock.get());
  d->path = base + "/" + kStem + made.substr(made.size() - 6);
  if (rename(made.c_str(), d->path.c_str()) != 0) {
    *why = "cannot make " + d->path + ": " + std::strerror(errno);
    d->path = made;
    close_scan_dir(d);
    return false;
  }
  d->temp = d->path + "/t";
  if (mkdir(d->temp.c_str(), 0700) != 0) {
    *why = "cannot make " + d->temp + ": " + std::strerror(errno);
    close_scan_dir(d);
    return false;
  }
  if (!usable(d->temp, why)) {
    close_scan_dir(d);
    return false;
  }
  // Every tool the scan starts, the kit's own stand-ins too, works in here.
  setenv("TMPDIR", d->temp.c_str(), 1);
  // A scan outside a run keeps its own extraction account, shared by every
  // level below.
  if (!in_workspace) setenv("VOK_WORKSPACE", d->path.c_str(), 1);
  return true;
}

void close_scan_dir(ScanDir* d) {
  if (!d->path.empty()) {
    // Out of the way under the other name first: one killed while it is
    // removed has lost its lock, and must not pass for a live scan's.
    const size_t cut = d->path.rfind('/');
    const std::string gone =
        d->path.substr(0, cut + 1) + kNewStem + d->path.substr(d->path.size() - 6);
    remove_tree(rename(d->path.c_str(), gone.c_str()) == 0 ? gone : d->path);
    if (!d->in_workspace) remove_abandoned(d->path.substr(0, cut));
  }
  d->lock.reset();
  d->path.clear();
  d->temp.clear();
}

}  // namespace kit
