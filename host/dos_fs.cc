// DOS file services over POSIX. Below a drive root nothing is followed: each
// component is looked up in its directory (exact name first, then without
// regard to case, then by the shown "_" form) and opened with O_NOFOLLOW, so
// no DOS path leaves its drive. Host paths ("/...") are used as they are.
#include "host/dos_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "host/dos_error.h"
#include "host/dos_internal.h"
#include "host/drives.h"

namespace host {

using detail::ParsedPath;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An open directory and what it was when opened.
struct Level {
  Fd fd;  // O_PATH
  struct stat st {};
};

struct State {
  char current = 'C';
  std::array<std::vector<std::string>, 26> cwd;  // actual host names below each root
  // Per drive: its root and each directory down to the current one, held
  // open (as far as they opened), so a relative name is not walked again.
  std::array<std::vector<Level>, 26> levels;
  // The host names of levels[1...]. The current directory's come first; the
  // ones past it are directories it was in below, kept for going back down.
  std::array<std::vector<std::string>, 26> trail;
  std::array<uint64_t, 26> levels_epoch{};
  uint64_t epoch = 1;
  bool initialised = false;
  std::string off_map;  // the host working directory at start, when no drive holds it
};
State g;

std::string join_host(const std::string& root, const std::vector<std::string>& comps) {
  std::string out = root;
  for (const std::string& c : comps) {
    if (out.empty() || out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

void init(bool move_host);

// A program that never called dos_init gets the same state on first use, but
// its host working directory is left where it is.
void ensure_init() {
  if (!g.initialised) init(false);
}

// What a path names once its directories are walked.
struct Target {
  bool host = false;  // host path: the leaf is followed
  char drive = 0;
  std::vector<std::string> dir_comps;  // below the root (DOS paths only)
  std::string dir_host;                // host path of the directory holding the leaf
  Fd owned;                            // that directory when the walk opened it
  int dirfd = -1;                      // that directory (O_PATH): owned, or a held handle
  struct stat dir_st {};
  std::string leaf;  // actual name when it exists, else as given; empty: the directory itself
  bool exists = false;
  struct stat st {};
  // With keep_levels (a change of directory): the walk's directories past the
  // `held` leading ones it started from, kept open, as many as may be held.
  bool keep_levels = false;
  size_t held = 0;
  std::vector<Level> levels;

  std::string path() const {
    if (leaf.empty()) return dir_host;
    return dir_host == "/" ? "/" + leaf : dir_host + "/" + leaf;
  }
  bool is_root() const { return leaf.empty(); }
  // Below a root the leaf is never followed; only a regular file or a directory is "real".
  bool special() const { return exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }
  std::vector<std::string> comps() const {
    std::vector<std::string> c = dir_comps;
    if (!leaf.empty()) c.push_back(leaf);
    return c;
  }
};

bool holdable(std::string_view name) {
  for (char c : name)
    if (detail::dos_cannot_hold(static_cast<unsigned char>(c))) return false;
  return true;
}

// `want` in the directory without regard to case, then by its shown form;
// the exact name was tried already.
bool lookup_folded(int dirfd, const struct stat& dir_st, const std::string& want,
                   std::string* actual, struct stat* st) {
  const std::string key = detail::upper_ascii(want);
  // A name DOS can hold folds to the same key both ways, so the index answers
  // for it; the rare other kind is looked for by reading.
  if (holdable(want)) {
    if (const detail::NameSet* names = detail::indexed_names(dirfd, dir_st)) {
      // Same but for case wins over the shown form; within each, the smallest
      // in bytes, so the choice does not depend on directory order.
      const std::string* best = nullptr;
      for (auto it = names->lower_bound({key, std::string()});
           it != names->end() && it->first == key; ++it) {
        if (it->second == want) continue;
        if (detail::shown_name(it->second) == it->second) {
          best = &it->second;
          break;
        }
        if (best == nullptr) best = &it->second;
      }
      if (best == nullptr) return false;
      const std::string name = *best;
      if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *actual = name;
        return true;
      }
      detail::forget_index(dir_st);  // gone under us: read it instead
    }
  }
  std::string best;
  int best_tier = 0;  // 1: same but for case, 2: by the shown form
  bool read = detail::each_name(dirfd, [&](std::string_view n) {
    int tier = detail::upper_ascii(n) == key                       ? 1
               : detail::upper_ascii(detail::shown_name(n)) == key ? 2
                                                                   : 0;
    if (tier == 0) return;
    if (best_tier == 0 || tier < best_tier || (tier == best_tier && n < best)) {
      best = std::string(n);
      best_tier = tier;
    }
  });
  if (!read) return false;
  if (best_tier == 0) return false;
  if (fstatat(dirfd, best.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *actual = best;
  return true;
}

// Finds `want` in the directory: the exact name wins, then a name equal to it
// without regard to case, then one whose shown form is.
bool lookup(int dirfd, const struct stat& dir_st, const std::string& want, std::string* actual,
            struct stat* st) {
  if (fstatat(dirfd, want.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *actual = want;
    return true;
  }
  return lookup_folded(dirfd, dir_st, want, actual, st);
}

bool open_level(int at, const std::string& name, Level* out) {
  out->fd = Fd(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return out->fd.ok() && fstat(out->fd.get(), &out->st) == 0;
}

// One directory step of a walk. The exact name is opened straight away; when
// it exists but is no directory it still wins, and the step fails.
bool step_into(const Level& from, const std::string& want, Level* out, std::string* actual) {
  if (open_level(from.fd.get(), want, out)) {
    *actual = want;
    return true;
  }
  if (errno != ENOENT) return false;
  struct stat st;
  if (!lookup_folded(from.fd.get(), from.st, want, actual, &st) || !S_ISDIR(st.st_mode))
    return false;
  return open_level(from.fd.get(), *actual, out);
}

// Handles held below a root at most: deeper directories are walked by name
// from the deepest held one, so a deep tree never runs out of descriptors.
constexpr size_t kMaxHeld = 128;

// The held handles of a drive, opened again when they may be stale.
std::vector<Level>& levels_of(char drive) {
  std::vector<Level>& lv = g.levels[drive - 'A'];
  if (g.levels_epoch[drive - 'A'] == g.epoch && !lv.empty()) return lv;
  lv.clear();
  g.trail[drive - 'A'].clear();
  g.levels_epoch[drive - 'A'] = g.epoch;
  const std::string* root = detail::root_of(drive);
  if (root == nullptr) return lv;
  Level r;
  r.fd = Fd(open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd.ok() || fstat(r.fd.get(), &r.st) != 0) return lv;
  lv.push_back(std::move(r));
  for (const std::string& c : g.cwd[drive - 'A']) {
    Level next;
    std::string actual;
    if (lv.size() > kMaxHeld) break;
    if (!step_into(lv.back(), c, &next, &actual)) break;  // walked by name, and fails the same way
    lv.push_back(std::move(next));
    g.trail[drive - 'A'].push_back(actual);
  }
  return lv;
}

// Whether a handle is held on the directory: renaming it renames a current
// directory or one above it.
bool holds(const struct stat& st) {
  for (const std::vector<Level>& lv : g.levels)
    for (const Level& l : lv)
      if (l.st.st_dev == st.st_dev && l.st.st_ino == st.st_ino) return true;
  return false;
}

// How many leading directories of `comps` are the held ones of the drive.
size_t held_prefix(char drive, const std::vector<std::string>& comps, size_t ndirs) {
  std::vector<Level>& lv = g.levels[drive - 'A'];
  std::vector<std::string>& trail = g.trail[drive - 'A'];
  size_t k = 0;
  while (k < ndirs && k + 1 < lv.size() && k < trail.size() && comps[k] == trail[k]) ++k;
  // Past the current directory the held ones are checked before use: the
  // names from the current directory on must still lead to them (one
  // lookup, made by the kernel). The current directory's own handle is
  // trusted, as it is for every path inside it.
  const size_t cwd_depth = g.cwd[drive - 'A'].size();
  if (k > cwd_depth) {
    std::string rel;
    for (size_t i = cwd_depth; i < k; ++i) rel += (i > cwd_depth ? "/" : "") + trail[i];
    struct stat st;
    if (fstatat(lv[cwd_depth].fd.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != lv[k].st.st_dev || st.st_ino != lv[k].st.st_ino) {
      const size_t keep = std::min(lv.size(), cwd_depth + 1);
      lv.resize(keep);
      trail.resize(keep - 1);
      k = std::min(k, keep - 1);
    }
  }
  return k;
}

// Walks a path. The directories must exist; the leaf need not. With
// `leaf_is_pattern` the last component is kept as it is, not looked up.
uint16_t resolve(std::string_view path, Target* t, bool leaf_is_pattern = false) {
  ensure_init();
  if (path.empty()) return kDosPathNotFound;
  ParsedPath p = detail::parse_path(path);
  if (p.host) {
    t->host = true;
    std::string h = p.host_path;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    size_t slash = h.rfind('/');
    std::string dir = slash == 0 ? "/" : h.substr(0, slash);
    t->leaf = h.substr(slash + 1);
    if (t->leaf == "." || t->leaf == "..") {  // let the host sort those out
      dir = h;
      t->leaf.clear();
    }
    t->dir_host = dir;
    t->owned = Fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!t->owned.ok())
      return errno == ENOENT ? uint16_t{kDosPathNotFound} : dos_error_from_errno(errno);
    t->dirfd = t->owned.get();
    if (fstat(t->dirfd, &t->dir_st) != 0) return dos_error_from_errno(errno);
    if (t->leaf.empty()) {
      t->exists = true;
      t->st = t->dir_st;
      return kDosOk;
    }
    if (leaf_is_pattern) return kDosOk;
    t->exists = fstatat(t->dirfd, t->leaf.c_str(), &t->st, 0) == 0 ||
                fstatat(t->dirfd, t->leaf.c_str(), &t->st, AT_SYMLINK_NOFOLLOW) == 0;
    return kDosOk;
  }

  char drive = p.drive ? p.drive : g.current;
  const std::string* root = detail::root_of(drive);
  if (root == nullptr) return kDosInvalidDrive;
  t->drive = drive;

  std::string pattern;
  if (leaf_is_pattern && !p.comps.empty()) {
    pattern = p.comps.back();
    p.comps.pop_back();
  }
  std::vector<std::string> comps =
      detail::normalise(p.absolute ? std::vector<std::string>{} : g.cwd[drive - 'A'], p.comps);
  // A root is seen through its view (drives.h). A pattern in the root stays
  // as it is: it meets the names the view shows.
  if (!comps.empty()) root_view().to_host(&comps[0]);
  if (leaf_is_pattern) comps.push_back(pattern);  // may be empty: "X:\DIR\"

  for (const std::string& c : comps)
    if (c.find('\0') != std::string::npos) return kDosPathNotFound;
  const std::vector<Level>& lv = levels_of(drive);
  if (lv.empty()) return kDosPathNotFound;
  const size_t ndirs = comps.empty() ? 0 : comps.size() - 1;
  // Start from the deepest held directory the path goes through.
  const size_t k = held_prefix(drive, comps, ndirs);
  std::vector<std::string> walked(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(k));
  Level here;
  const Level* at = &lv[k];
  t->held = k;
  for (size_t i = k; i < ndirs; ++i) {
    Level next;
    std::string actual;
    if (!step_into(*at, comps[i], &next, &actual)) return kDosPathNotFound;
    if (t->keep_levels && k + t->levels.size() < kMaxHeld && at != &here) {
      t->levels.push_back(std::move(next));
      at = &t->levels.back();
    } else {
      here = std::move(next);
      at = &here;
    }
    walked.push_back(actual);
  }
  t->dir_host = join_host(*root, walked);
  t->dir_comps = std::move(walked);
  t->dir_st = at->st;
  if (at == &here) {
    t->owned = std::move(here.fd);
    t->dirfd = t->owned.get();
  } else {
    t->dirfd = at->fd.get();
  }
  if (comps.empty()) {
    t->exists = true;
    t->st = t->dir_st;
    return kDosOk;
  }
  const std::string& last = comps.back();
  if (leaf_is_pattern) {
    t->leaf = last;
    return kDosOk;
  }
  std::string actual;
  if (lookup(t->dirfd, t->dir_st, last, &actual, &t->st)) {
    t->leaf = actual;
    t->exists = true;
  } else {
    t->leaf = last;
  }
  return kDosOk;
}

DosDate date_of(time_t t, int* hour, int* minute, int* second) {
  struct tm tm {};
  localtime_r(&t, &tm);
  DosDate d{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  int h = tm.tm_hour, m = tm.tm_min, s = tm.tm_sec;
  if (d.year < 1980) {
    d = {1980, 1, 1};
    h = m = s = 0;
  } else if (d.year > 2107) {
    d = {2107, 12, 31};
    h = 23, m = 59, s = 58;
  }
  if (hour) *hour = h;
  if (minute) *minute = m;
  if (second) *second = s / 2 * 2;  // DOS keeps two-second steps
  return d;
}

DirEntry entry_for(std::string name, const std::string& host_path, const struct stat& st) {
  DirEntry e;
  e.name = std::move(name);
  e.attr = detail::attr_of(host_path, st);
  e.size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  e.date = date_of(st.st_mtime, &e.hour, &e.minute, &e.second);
  return e;
}

bool admitted(uint8_t attr, uint8_t mask) {
  const uint8_t special = attr & (kAttrHidden | kAttrSystem | kAttrDirectory | kAttrVolume);
  return (special & ~mask) == 0;
}

// The names a search of the pattern meets, in find-first order: shown form
// and host name ("" when the same; "." and ".." have none). Nothing is read
// per entry: whether the mask admits one is decided as it is reached.
uint16_t list_names_of(std::string_view pattern, uint8_t mask, Target* t, NameList* out) {
  out->clear();
  if (uint16_t e = resolve(pattern, t, true)) return e;
  if (t->leaf.empty()) return kDosNoMoreFiles;
  if ((mask & kAttrDirectory) && !detail::is_drive_root(t->dir_host))
    for (const char* dn : {".", ".."})
      if (detail::wildcard_match(t->leaf, dn)) out->push_back(dn, true);
  const size_t dots = out->size();
  const bool in_root = !t->host && t->dir_comps.empty();
  bool fits = true;
  bool read = detail::each_name(t->dirfd, [&](std::string_view n) {
    if (in_root && root_view().hides(n)) return;
    std::string shown =
        detail::shown_name(in_root ? root_view().shown_as(std::string(n)) : std::string(n));
    if (!detail::wildcard_match(t->leaf, shown)) return;
    fits = fits && out->push_back(shown, false, n);
  });
  if (!read) return kDosPathNotFound;
  if (!fits) return kDosNotEnoughMemory;
  out->sort_find_first(dots);
  return out->empty() ? kDosNoMoreFiles : kDosOk;
}

// The entry for one listed name, when it is still there and the mask admits it.
bool entry_of(int dirfd, const std::string& dir_host, std::string_view shown,
              std::string_view host, uint8_t mask, DirEntry* e) {
  struct stat st;
  if (shown == "." || shown == "..") {
    if (fstatat(dirfd, std::string(shown).c_str(), &st, 0) != 0) return false;
    *e = DirEntry{};
    e->name = std::string(shown);
    e->attr = kAttrDirectory;
    e->date = date_of(st.st_mtime, &e->hour, &e->minute, &e->second);
    return true;
  }
  const std::string h(host);
  if (fstatat(dirfd, h.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *e = entry_for(std::string(shown), dir_host == "/" ? "/" + h : dir_host + "/" + h, st);
  return admitted(e->attr, mask);
}

std::string host_cwd_of(char drive) {
  const std::string* root = detail::root_of(drive);
  if (root == nullptr) return {};
  return join_host(*root, g.cwd[drive - 'A']);
}

// Copies a regular file into a new one (never replacing), then syncs it.
uint16_t copy_file(const Target& from, const Target& to) {
  Fd in(openat(from.dirfd, from.leaf.c_str(), O_RDONLY | O_CLOEXEC | (from.host ? 0 : O_NOFOLLOW)));
  if (!in.ok()) return dos_error_from_errno(errno);
  Fd out(openat(to.dirfd, to.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                from.st.st_mode & 07777));
  if (!out.ok()) return errno == EEXIST ? uint16_t{kDosAccessDenied} : dos_error_from_errno(errno);
  char buf[65536];
  uint16_t err = kDosOk;
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = dos_error_from_errno(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = dos_error_from_errno(errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (!err && fsync(out.get()) != 0) err = dos_error_from_errno(errno);
  if (err) {
    out.reset();
    unlinkat(to.dirfd, to.leaf.c_str(), 0);
    return err;
  }
  struct timespec times[2] = {from.st.st_atim, from.st.st_mtim};
  futimens(out.get(), times);
  out.reset();
  std::string dst = to.path();
  struct stat st;
  if (lstat(dst.c_str(), &st) == 0) {
    detail::set_attr_at(dst, st, detail::attr_of(from.path(), from.st));
  }
  return kDosOk;
}

}  // namespace

namespace detail {
void forget_dir_handles() {
  ++g.epoch;
}

std::string current_host_dir() {
  ensure_init();
  return host_cwd_of(g.current);
}

int open_current_dir(const std::string& dir_host) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Handles past the current directory may be held too: the one at its depth is its own.
  const std::vector<Level>& lv = levels_of(g.current);
  const size_t depth = g.cwd[g.current - 'A'].size();
  if (lv.size() > depth) return openat(lv[depth].fd.get(), ".", kFlags);
  return open(dir_host.c_str(), kFlags | O_NOFOLLOW);
}
}  // namespace detail

namespace {
void init(bool move_host) {
  detail::load_drive_map();
  g.initialised = true;
  for (auto& c : g.cwd) c.clear();
  for (auto& l : g.levels) l.clear();
  for (auto& t : g.trail) t.clear();
  ++g.epoch;
  char buf[PATH_MAX];
  std::string here = getcwd(buf, sizeof buf) ? buf : "";
  char best = 0;
  size_t best_len = 0;
  for (char l = 'C'; l <= 'Z'; ++l) {
    const std::string* r = detail::root_of(l);
    if (r == nullptr) continue;
    bool under = here == *r || (here.size() > r->size() && here.compare(0, r->size(), *r) == 0 &&
                                (here[r->size()] == '/' || *r == "/"));
    if (under && r->size() > best_len) {
      best = l;
      best_len = r->size();
    }
  }
  g.off_map.clear();
  if (best) {
    g.current = best;
    g.cwd[best - 'A'] = detail::split_host(std::string_view(here).substr(best_len));
    return;
  }
  g.off_map = here;
  g.current = 'C';
  if (detail::root_of('C') == nullptr) {
    for (char l = 'D'; l <= 'Z'; ++l)
      if (detail::root_of(l) != nullptr) {
        g.current = l;
        break;
      }
  }
  if (const std::string* r = detail::root_of(g.current); r != nullptr && move_host) {
    // A root that cannot be entered shows up on first use, as error 3.
    if (chdir(r->c_str()) != 0) return;
  }
}
}  // namespace

void dos_init() {
  init(true);
}

bool dos_started_off_map(std::string* host_dir) {
  ensure_init();
  if (g.off_map.empty()) return false;
  *host_dir = g.off_map;
  return true;
}

uint16_t dos_resolve(std::string_view path, std::string* host_path) {
  Target t;
  // The leaf may be a wildcard a tool will expand itself: keep it as given.
  size_t cut = path.find_last_of("\\/");
  std::string_view leaf = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (cut == std::string_view::npos && leaf.size() >= 2 && leaf[1] == ':') leaf.remove_prefix(2);
  const bool wild = detail::has_wildcards(leaf) && !(!path.empty() && path[0] == '/');
  if (uint16_t e = resolve(path, &t, wild)) return e;
  *host_path = t.path();
  return kDosOk;
}

bool dos_from_host(std::string_view host_path, std::string* dos_path) {
  ensure_init();
  if (host_path.empty() || host_path[0] != '/') return false;
  // Lexically first, then physically, so a path through a symlinked root still maps.
  std::vector<std::string> lex = detail::normalise({}, detail::split_host(host_path));
  std::string norm = "/";
  for (size_t i = 0; i < lex.size(); ++i) norm += (i ? "/" : "") + lex[i];
  std::vector<std::string> candidates{norm};
  char buf[PATH_MAX];
  if (realpath(norm.c_str(), buf) != nullptr) candidates.emplace_back(buf);
  for (const std::string& h : candidates) {
    char best = 0;
    size_t best_len = 0;
    for (char l = 'C'; l <= 'Z'; ++l) {
      const std::string* r = detail::root_of(l);
      if (r == nullptr) continue;
      bool under = h == *r || (h.size() > r->size() && h.compare(0, r->size(), *r) == 0 &&
                               (h[r->size()] == '/' || *r == "/"));
      if (under && r->size() > best_len) {
        best = l;
        best_len = r->size();
      }
    }
    if (!best) continue;
    std::string out = {best, ':'};
    std::vector<std::string> rest = detail::split_host(std::string_view(h).substr(best_len));
    if (rest.empty()) out += '\\';
    for (size_t i = 0; i < rest.size(); ++i)
      out += "\\" + detail::shown_name(i == 0 ? root_view().shown_as(rest[0]) : rest[i]);
    *dos_path = out;
    return true;
  }
  return false;
}

char dos_current_drive() {
  ensure_init();
  return g.current;
}

uint16_t dos_get_cwd(char drive, std::string* dos_path) {
  ensure_init();
  char l =
      drive == 0 ? g.current : static_cast<char>(detail::upper_ascii(std::string(1, drive))[0]);
  if (l < 'A' || l > 'Z' || detail::root_of(l) == nullptr) return kDosInvalidDrive;
  std::string out = {l, ':', '\\'};
  const auto& c = g.cwd[l - 'A'];
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += '\\';
    const std::string name = i == 0 ? root_view().shown_as(c[0]) : c[i];
    out += detail::upper_ascii(detail::shown_name(name));
  }
  *dos_path = out;
  return kDosOk;
}

namespace {
uint16_t change_dir(std::string_view path, bool clear);
}  // namespace

uint16_t dos_chdir(std::string_view path) {
  return change_dir(path, false);
}

uint16_t dos_enter(std::string_view path) {
  return change_dir(path, true);
}

namespace {

// With `clear`, the attributes set to a plain directory's first, as
// dos_set_attr(path, kAttrDirectory) sets them, from the same look.
uint16_t change_dir(std::string_view path, bool clear) {
  Target t;
  t.keep_levels = true;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists || !S_ISDIR(t.st.st_mode)) return kDosPathNotFound;
  if (clear) detail::set_attr_at(t.path(), t.st, kAttrDirectory);
  if (t.host) {
    std::string dos;
    if (!dos_from_host(t.path(), &dos)) return kDosPathNotFound;
    Target d;
    d.keep_levels = true;
    if (resolve(dos, &d) || !d.exists || !S_ISDIR(d.st.st_mode)) return kDosPathNotFound;
    t = std::move(d);
  }
  const char drive = t.drive;
  std::vector<std::string> comps = t.comps();
  std::vector<Level>& held = levels_of(drive);
  std::vector<std::string>& trail = g.trail[drive - 'A'];
  // Back up, or down again where it was before: the handle is held already.
  if (comps.size() < held.size() && comps.size() <= trail.size() &&
      std::equal(comps.begin(), comps.end(), trail.begin()) &&
      held[comps.size()].st.st_dev == t.st.st_dev && held[comps.size()].st.st_ino == t.st.st_ino) {
    if (fchdir(held[comps.size()].fd.get()) != 0) return dos_error_from_errno(errno);
    g.cwd[drive - 'A'] = std::move(comps);
    g.current = drive;
    return kDosOk;
  }
  // The new chain of handles: the held leading directories the walk started
  // from, the ones it opened, and the directory itself; deeper than may be
  // held, only the leading part is kept.
  std::vector<Level>& lv = levels_of(drive);
  if (lv.size() <= t.held) return kDosPathNotFound;
  Level self;
  if (!t.leaf.empty() && !open_level(t.dirfd, t.leaf, &self)) return kDosPathNotFound;
  const bool contiguous = t.levels.size() == t.dir_comps.size() - t.held;
  std::vector<Level> chain;
  for (size_t i = 0; i <= t.held; ++i) chain.push_back(std::move(lv[i]));
  const int target = self.fd.ok() ? self.fd.get() : t.dirfd;
  for (Level& l : t.levels) chain.push_back(std::move(l));
  if (self.fd.ok() && contiguous && chain.size() <= kMaxHeld) chain.push_back(std::move(self));
  if (fchdir(target) != 0) {
    int err = errno;
    chain.resize(t.held + 1);  // still the old current directory's leading part
    lv = std::move(chain);
    trail.resize(t.held);
    return dos_error_from_errno(err);
  }
  lv = std::move(chain);
  trail.assign(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(lv.size() - 1));
  g.cwd[drive - 'A'] = std::move(comps);
  g.current = drive;
  return kDosOk;
}

}  // namespace

uint16_t dos_mkdir(std::string_view path) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (t.is_root() || t.exists) return kDosAccessDenied;
  if (!t.host && !detail::valid_dos_name(t.leaf)) return kDosPathNotFound;
  if (mkdirat(t.dirfd, t.leaf.c_str(), 0777) != 0) return dos_error_from_errno(errno);
  return kDosOk;
}

uint16_t dos_rmdir(std::string_view path) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists || !S_ISDIR(t.st.st_mode)) return kDosPathNotFound;
  const std::string h = t.path();
  for (char l = 'C'; l <= 'Z'; ++l)
    if (detail::root_of(l) != nullptr && host_cwd_of(l) == h) return kDosCurrentDirectory;
  if (t.is_root()) return kDosAccessDenied;
  // Held handles are on current directories and the directories holding them,
  // which are never empty: none of them is the one removed.
  if (unlinkat(t.dirfd, t.leaf.c_str(), AT_REMOVEDIR) != 0) return dos_error_from_errno(errno);
  // A directory it was in below goes from the trail, with what lay under it.
  for (char l = 'C'; l <= 'Z'; ++l) {
    std::vector<Level>& lv = g.levels[l - 'A'];
    for (size_t j = 1; j < lv.size(); ++j) {
      if (lv[j].st.st_dev == t.st.st_dev && lv[j].st.st_ino == t.st.st_ino) {
        lv.resize(j);
        g.trail[l - 'A'].resize(j - 1);
        break;
      }
    }
  }
  return kDosOk;
}

uint16_t dos_delete(std::string_view path) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists) return kDosFileNotFound;
  if (t.is_root() || S_ISDIR(t.st.st_mode)) return kDosAccessDenied;
  if (S_ISREG(t.st.st_mode) && detail::is_read_only(t.path(), t.st)) return kDosAccessDenied;
  if (unlinkat(t.dirfd, t.leaf.c_str(), 0) != 0) return dos_error_from_errno(errno);
  return kDosOk;
}

uint16_t dos_delete_seen(std::string_view path, uint8_t attr) {
  if (attr & (kAttrReadOnly | kAttrDirectory)) return kDosAccessDenied;
  Target t;
  if (uint16_t e = resolve(path, &t, true)) return e;
  // A name at a root is seen through its view, and one that is not there as
  // given is looked up: both the way dos_delete goes.
  if (t.host || t.dir_comps.empty() || t.leaf.empty() || t.leaf == "." || t.leaf == ".." ||
      detail::has_wildcards(t.leaf))
    return dos_delete(path);
  if (unlinkat(t.dirfd, t.leaf.c_str(), 0) == 0) return kDosOk;
  if (errno == ENOENT) return dos_delete(path);
  return dos_error_from_errno(errno);
}

uint16_t dos_rename(std::string_view from, std::string_view to) {
  Target a, b;
  if (uint16_t e = resolve(from, &a)) return e;
  if (!a.exists) return kDosFileNotFound;
  if (a.is_root()) return kDosAccessDenied;
  if (uint16_t e = resolve(to, &b)) return e;
  if (b.is_root()) return kDosAccessDenied;
  if (!b.host && !detail::valid_dos_name(b.leaf)) return kDosPathNotFound;
  bool same_entry = b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino &&
                    a.dir_host == b.dir_host;
  if (b.exists && !same_entry) return kDosAccessDenied;  // DOS never replaces
  if (same_entry) {
    // Only a change of letter case: the host name given must not be taken yet.
    ParsedPath p = detail::parse_path(to);
    if (!p.host && !p.comps.empty()) b.leaf = p.comps.back();
    if (b.leaf == a.leaf) return kDosOk;
  }
  if (S_ISDIR(a.st.st_mode) && holds(a.st)) detail::forget_dir_handles();
  if (renameat2(a.dirfd, a.leaf.c_str(), b.dirfd, b.leaf.c_str(), RENAME_NOREPLACE) == 0)
    return kDosOk;
  int err = errno;
  if (err == EEXIST) return kDosAccessDenied;
  if (err == EINVAL && !S_ISDIR(a.st.st_mode)) {
    // A file system without RENAME_NOREPLACE: link then unlink never replaces either.
    if (linkat(a.dirfd, a.leaf.c_str(), b.dirfd, b.leaf.c_str(), 0) == 0) {
      unlinkat(a.dirfd, a.leaf.c_str(), 0);
      return kDosOk;
    }
    err = errno;
    if (err == EEXIST) return kDosAccessDenied;
  }
  if (err == EXDEV && S_ISREG(a.st.st_mode)) {
    if (uint16_t e = copy_file(a, b)) return e;
    if (unlinkat(a.dirfd, a.leaf.c_str(), 0) != 0) {
      // The source cannot go: undo the copy, so a failed rename leaves one file.
      int keep = errno;
      unlinkat(b.dirfd, b.leaf.c_str(), 0);
      return dos_error_from_errno(keep);
    }
    return kDosOk;
  }
  // EINVAL: a directory into itself; DOS calls that access denied.
  return err == EINVAL ? uint16_t{kDosAccessDenied} : dos_error_from_errno(err);
}

uint16_t dos_get_attr(std::string_view path, uint8_t* attr) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists) return kDosFileNotFound;
  *attr = detail::attr_of(t.path(), t.st);
  return kDosOk;
}

uint16_t dos_set_attr(std::string_view path, uint8_t attr) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists) return kDosFileNotFound;
  return detail::set_attr_at(t.path(), t.st, attr);
}

uint16_t dos_file_size(std::string_view path, int64_t* size) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (!t.exists) return kDosFileNotFound;
  if (S_ISDIR(t.st.st_mode)) return kDosAccessDenied;
  *size = S_ISREG(t.st.st_mode) ? static_cast<int64_t>(t.st.st_size) : 0;
  return kDosOk;
}

DosFinder::~DosFinder() {
  if (dirfd_ >= 0) ::close(dirfd_);
}

uint16_t DosFinder::first(std::string_view pattern, uint8_t mask, DirEntry* entry) {
  if (dirfd_ >= 0) ::close(dirfd_);
  dirfd_ = -1;
  pos_ = 0;
  mask_ = mask;
  Target t;
  uint16_t e = list_names_of(pattern, mask, &t, &names_);
  if (e) return e;
  // The finder keeps its own handle: a held one may be closed before it is done.
  dirfd_ = t.owned.ok() ? t.owned.release() : fcntl(t.dirfd, F_DUPFD_CLOEXEC, 0);
  if (dirfd_ < 0) return dos_error_from_errno(errno);
  dir_host_ = t.dir_host;
  return next(entry);
}

uint16_t DosFinder::next(DirEntry* entry) {
  while (pos_ < names_.size()) {
    const size_t i = pos_++;
    const std::string_view shown = names_[i].name, host = names_.host_name(i);
    if (entry_of(dirfd_, dir_host_, shown, host, mask_, entry)) {
      last_host_ = shown == "." || shown == ".." ? std::string() : std::string(host);
      return kDosOk;
    }
  }
  return kDosNoMoreFiles;
}

uint16_t dos_list(std::string_view pattern, uint8_t mask, std::vector<DirEntry>* out) {
  out->clear();
  DosFinder finder;
  DirEntry e;
  uint16_t err = finder.first(pattern, mask, &e);
  for (uint16_t r = err; r == 0; r = finder.next(&e)) out->push_back(std::move(e));
  return err;
}

uint16_t dos_list_names(std::string_view pattern, uint8_t mask, std::vector<std::string>* out,
                        size_t limit) {
  out->clear();
  constexpr uint8_t kNoAttrNeeded = kAttrHidden | kAttrSystem | kAttrDirectory;
  if ((mask & kNoAttrNeeded) != kNoAttrNeeded) {
    std::vector<DirEntry> entries;
    uint16_t e = dos_list(pattern, mask, &entries);
    for (DirEntry& d : entries) {
      if (out->size() >= limit) break;
      out->push_back(std::move(d.name));
    }
    return e;
  }
  Target t;
  if (uint16_t e = resolve(pattern, &t, true)) return e;
  if (t.leaf.empty()) return kDosNoMoreFiles;
  if (!detail::is_drive_root(t.dir_host))
    for (const char* dn : {".", ".."})
      if (out->size() < limit && detail::wildcard_match(t.leaf, dn)) out->push_back(dn);
  detail::NameSet read;
  const detail::NameSet* names = detail::indexed_names(t.dirfd, t.dir_st);
  if (names == nullptr) {
    if (!detail::read_names(t.dirfd, &read)) return kDosPathNotFound;
    names = &read;
  }
  if (!t.host && t.dir_comps.empty()) {
    // A root shows what its view shows, so it is sorted as the finder sorts it.
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& [key, name] : *names) {
      if (root_view().hides(name)) continue;
      std::string s = detail::shown_name(root_view().shown_as(name));
      if (detail::wildcard_match(t.leaf, s)) shown.emplace_back(detail::upper_ascii(s), s);
    }
    std::sort(shown.begin(), shown.end());
    for (auto& [key, s] : shown) {
      if (out->size() >= limit) break;
      out->push_back(std::move(s));
    }
  } else {
    for (const auto& [key, name] : *names) {
      if (out->size() >= limit) break;
      std::string shown = detail::shown_name(name);
      if (detail::wildcard_match(t.leaf, shown)) out->push_back(std::move(shown));
    }
  }
  return out->empty() ? kDosNoMoreFiles : kDosOk;
}

uint16_t dos_wildcard_delete(std::string_view pattern) {
  DosFinder finder;
  DirEntry e;
  // Mask 0: hidden, system and directories never come back.
  uint16_t err = finder.first(pattern, 0, &e);
  if (err) return err == kDosNoMoreFiles ? uint16_t{kDosFileNotFound} : err;
  int gone = 0;
  for (uint16_t r = 0; r == 0; r = finder.next(&e)) {
    if (finder.host_name().empty() || (e.attr & (kAttrReadOnly | kAttrHidden | kAttrSystem)))
      continue;
    // Without AT_REMOVEDIR a directory put in the file's place is refused.
    if (unlinkat(finder.dirfd_, finder.host_name().c_str(), 0) == 0) ++gone;
  }
  return gone ? kDosOk : kDosFileNotFound;
}

DosDate dos_today() {
  return date_of(time(nullptr), nullptr, nullptr, nullptr);
}

DosFile::~DosFile() {
  close();
}

uint16_t DosFile::open(std::string_view path, Mode mode) {
  close();
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  const int nofollow = t.host ? 0 : O_NOFOLLOW;
  const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow;
  if (t.exists) {
    if (t.is_root() || S_ISDIR(t.st.st_mode)) return kDosAccessDenied;
    if (!t.host && t.special()) {
      // A link or device below a root is a plain, empty file to DOS, and
      // nothing behind it is opened: reading never blocks on a FIFO.
      if (mode != kRead) return kDosAccessDenied;
      fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      return fd_ >= 0 ? uint16_t{kDosOk} : dos_error_from_errno(errno);
    }
    if (mode != kRead && S_ISREG(t.st.st_mode) && detail::is_read_only(t.path(), t.st))
      return kDosAccessDenied;
  } else if (mode != kCreate) {
    return kDosFileNotFound;
  } else if (!t.host && !detail::valid_dos_name(t.leaf)) {
    return kDosPathNotFound;
  }
  int flags = base;
  switch (mode) {
    case kRead:
      flags |= O_RDONLY;
      break;
    case kWrite:
      flags |= O_WRONLY;
      break;
    case kReadWrite:
      flags |= O_RDWR;
      break;
    case kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
  }
  int fd = openat(t.dirfd, t.leaf.c_str(), flags, 0666);
  if (fd < 0) return dos_error_from_errno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kDosAccessDenied;
  }
  if (!S_ISREG(st.st_mode) && !t.host) {  // swapped under us: treat as above
    ::close(fd);
    if (mode != kRead) return kDosAccessDenied;
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 ? uint16_t{kDosOk} : dos_error_from_errno(errno);
  }
  // A regular file ignores O_NONBLOCK; anything else read as a file blocks again.
  if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  // Like a DOS handle, a reading one knows its file's size from the open.
  if (mode == kRead) read_size_ = static_cast<int64_t>(st.st_size);
  if (mode != kRead) detail::mark_archive(t.path());
  return kDosOk;
}

uint16_t DosFile::open_look(std::string_view path, bool listed_regular) {
  close();
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = -1;
  Target t;
  if (listed_regular) {
    // The listing's type stands for the look: the name is opened as it is
    // given. A name at a root, or one not there as given, goes the slow way.
    if (uint16_t e = resolve(path, &t, true)) return e;
    if (!t.host && !t.dir_comps.empty() && !t.leaf.empty() && t.leaf != "." && t.leaf != ".." &&
        !detail::has_wildcards(t.leaf))
      fd = openat(t.dirfd, t.leaf.c_str(), kFlags);
  } else {
    if (uint16_t e = resolve(path, &t)) return e;
    if (!t.host && t.exists && S_ISREG(t.st.st_mode)) fd = openat(t.dirfd, t.leaf.c_str(), kFlags);
  }
  if (fd >= 0) {
    // O_NONBLOCK: should the name have become a FIFO, its open did not wait.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      fd_ = fd;
      read_size_ = static_cast<int64_t>(st.st_size);
      look_ = st;
      pending_ = true;
      return kDosOk;
    }
    ::close(fd);
  }
  // Anything else, and a refused open: the two calls' own way, cleared first.
  dos_set_attr(path, kAttrArchive);
  if (uint16_t e = open(path, kRead)) return e;
  if (dos_get_attr(path, &cleared_) != 0) cleared_ = kAttrArchive;
  return kDosOk;
}

uint8_t DosFile::clear_looked() {
  if (pending_ && fd_ >= 0) cleared_ = detail::set_attr_fd(fd_, look_, kAttrArchive);
  pending_ = false;
  return cleared_;
}

uint16_t DosFile::delete_looked(std::string_view path) {
  if (!pending_ || fd_ < 0) return dos_delete_seen(path, clear_looked());
  uint8_t attr = kAttrArchive;
  if ((look_.st_mode & S_IWUSR) == 0) {
    // Read-only is all the delete looks at; a refusal leaves it read-only.
    if (fchmod(fd_, (look_.st_mode & 07777) | S_IWUSR) == 0)
      look_.st_mode |= S_IWUSR;
    else
      attr |= kAttrReadOnly;
  }
  const uint16_t err = dos_delete_seen(path, attr);
  if (err == kDosOk) {
    pending_ = false;
    return kDosOk;
  }
  clear_looked();
  return err;
}

uint16_t DosFile::read_at(int64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  if (fd_ < 0) return kDosInvalidHandle;
  char* p = static_cast<char*>(buf);
  while (*got < n) {
    ssize_t r =
        pread(fd_, p + *got, n - *got, static_cast<off_t>(offset + static_cast<int64_t>(*got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno == EBADF ? uint16_t{kDosAccessDenied} : dos_error_from_errno(errno);
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return kDosOk;
}

uint16_t DosFile::write(std::string_view data) {
  if (fd_ < 0) return kDosInvalidHandle;
  if ((fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDONLY) return kDosAccessDenied;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return dos_error_from_errno(errno);
    if (w == 0) return kDosDiskFull;
    off += static_cast<size_t>(w);
  }
  return kDosOk;
}

uint16_t DosFile::size(int64_t* out) {
  if (fd_ < 0) return kDosInvalidHandle;
  if (read_size_ >= 0) {
    *out = read_size_;
    return kDosOk;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return dos_error_from_errno(errno);
  *out = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  return kDosOk;
}

void DosFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  read_size_ = -1;
  pending_ = false;
  cleared_ = kAttrArchive;
}

uint16_t dos_read_file(std::string_view path, std::string* contents) {
  contents->clear();
  DosFile f;
  if (uint16_t e = f.open(path, DosFile::kRead)) return e;
  char buf[65536];
  int64_t off = 0;
  for (;;) {
    size_t got = 0;
    if (uint16_t e = f.read_at(off, buf, sizeof buf, &got)) return e;
    if (got == 0) break;
    contents->append(buf, got);
    off += static_cast<int64_t>(got);
  }
  return kDosOk;
}

uint16_t dos_append_file(std::string_view path, std::string_view data) {
  DosFile f;
  if (uint16_t e = f.open(path, DosFile::kAppend)) return e;
  return f.write(data);
}

uint16_t dos_create_new(std::string_view path) {
  Target t;
  if (uint16_t e = resolve(path, &t)) return e;
  if (t.exists) return kDosFileExists;
  if (!t.host && !detail::valid_dos_name(t.leaf)) return kDosPathNotFound;
  int fd = openat(t.dirfd, t.leaf.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return errno == EEXIST ? uint16_t{kDosFileExists} : dos_error_from_errno(errno);
  ::close(fd);
  return kDosOk;
}

}  // namespace host
