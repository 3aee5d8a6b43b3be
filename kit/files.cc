// Paths, temporary places and file copies for the stand-ins.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/dos_fs.h"
#include "host/rewrites.h"
#include "kit/kit.h"
#include "kit/tested_record.h"

namespace kit {

namespace {

std::string current_dir() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

std::string base_name(std::string_view path) {
  size_t cut = path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string dir_name(std::string_view path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) return ".";
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

bool map_path(std::string_view dos_path, std::string* host_path) {
  if (dos_path.empty()) return false;
  std::string out;
  if (host::dos_resolve(dos_path, &out) != 0 || out.empty()) {
    // The host layer answers for drive paths; a host path or a plain relative
    // name still works without it.
    if (dos_path.size() >= 2 && dos_path[1] == ':') return false;
    out = std::string(dos_path);
    if (out[0] != '/') {
      for (char& c : out)
        if (c == '\\') c = '/';
    }
  }
  if (out[0] != '/') out = current_dir() + "/" + out;
  *host_path = out;
  return true;
}

std::vector<std::string> expand_file_specs(const std::vector<std::string>& specs) {
  std::vector<std::string> files;
  for (const std::string& spec : specs) {
    std::vector<std::string> hosts;
    if (has_wildcard(spec)) {
      size_t cut = spec.find_last_of("\\/:");
      std::string prefix = cut == std::string::npos ? "" : spec.substr(0, cut + 1);
      host::DosFinder finder;
      host::DirEntry e;
      for (uint16_t r = finder.first(spec, 0, &e); r == 0; r = finder.next(&e)) {
        if (e.attr & (host::kAttrDirectory | host::kAttrVolume)) continue;
        std::string h;
        if (map_path(prefix + e.name, &h)) hosts.push_back(h);
      }
    } else {
      std::string h;
      if (map_path(spec, &h)) hosts.push_back(h);
    }
    for (const std::string& h : hosts) {
      // Only plain files: a link on the board must not smuggle its target in.
      struct stat st;
      if (lstat(h.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(h);
    }
  }
  return files;
}

namespace {
std::string g_start_dir;
}  // namespace

void remember_start_dir() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) g_start_dir = buf;
}

const std::string& start_dir() {
  if (g_start_dir.empty()) remember_start_dir();
  return g_start_dir;
}

std::string kit_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dir_name(buf);
}

std::string make_temp_dir(const std::string& parent, const char* stem) {
  std::string tmpl = parent + "/" + stem + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

bool pread_all(int fd, char* buf, size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const char* buf, size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = pwrite(fd, buf, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!(ok = write_all(out, buf, static_cast<size_t>(n)))) break;
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

std::string read_stdin_limited(size_t limit) {
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > limit) data.resize(limit);
  return data;
}

bool write_file(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, data.data(), data.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The tester keeps what was found, and in which file, for its audit trail.
  static const char* findings = std::getenv("VOK_SCAN_FINDINGS");
  if (findings && *findings && line.size() > 6 && line.substr(line.size() - 6) == " FOUND") {
    int fd = open(findings, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      std::string l(line);
      l += '\n';
      [[maybe_unused]] const ssize_t n = ::write(fd, l.data(), l.size());
      close(fd);
    }
  }
}

std::string with_extension(const std::string& host_path, const char* ext, std::string* temp_dir) {
  std::string base = base_name(host_path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot + 1 < base.size()) return host_path;
  // The tools add their own extension to a name without one, so they get a
  // link that carries it.
  if (temp_dir->empty()) {
    const char* t = std::getenv("TMPDIR");
    *temp_dir = make_temp_dir(t && *t ? t : "/tmp", "vokkit.");
    if (temp_dir->empty()) return host_path;
  }
  std::string link = *temp_dir + "/A" + ext;
  if (symlink(host_path.c_str(), link.c_str()) != 0 && errno != EEXIST) return host_path;
  return link;
}

std::string alone_link(const std::string& host_path, const char* ext, std::string* temp_dir) {
  if (temp_dir->empty()) {
    const char* t = std::getenv("TMPDIR");
    *temp_dir = make_temp_dir(t && *t ? t : "/tmp", "vokkit.");
    if (temp_dir->empty()) return "";
  }
  std::string link = *temp_dir + "/A" + ext;
  if (symlink(host_path.c_str(), link.c_str()) != 0 && errno != EEXIST) return "";
  return link;
}

std::string file_head(const std::string& host_path, size_t n) {
  std::string head(n, '\0');
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  head.resize(got);
  return head;
}

bool clone_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = ioctl(out, FICLONE, in) == 0;
  if (!ok) {
    // No reflink here: the kernel copies, without passing the bytes through us.
    ok = true;
    for (;;) {
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0) {
        // A file system that cannot: the plain copy.
        ok = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
        if (ok) {
          close(in);
          close(out);
          unlink(to.c_str());
          return copy_file(from, to);
        }
        break;
      }
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

void say_and_log(std::string_view role, const std::string& text) {
  say(std::string(role) + ": " + text);
  if (const char* log = std::getenv("VOK_ACTIVITY_LOG"); log && *log) {
    host::dos_append_file(log, "      " + text + "\r\n");
  }
}

bool edit_archive(const std::string& host_archive, const char* ext,
                  const std::function<bool(const std::string& copy)>& edit, const KindTest& sound,
                  bool out_of_place) {
  struct stat st;
  if (lstat(host_archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A read-only file stays as it is, as it would on DOS.
  if ((st.st_mode & S_IWUSR) == 0) return false;
  const std::string area = dir_name(host_archive);
  host::remove_dead_rewrites(area);
  host::DirLock lock;
  const std::string tmp = host::begin_rewrite(area, &lock);
  if (tmp.empty()) return false;
  std::string copy = tmp + "/A" + ext;
  bool ok = (out_of_place || clone_file(host_archive, copy)) && edit(copy);
  if (ok) {
    struct stat cs;
    TestedCopy tested(sound.kind);
    // The tool replaces the file it edits, so look at what is there now. Its
    // mode is set before the test: what was tested is what is kept.
    ok = lstat(copy.c_str(), &cs) == 0 && S_ISREG(cs.st_mode) &&
         chmod(copy.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(06000)) == 0;
    if (ok) tested.before_test(copy);
    ok = ok && sound.passes(copy);
    if (ok) tested.passed();
    ok = ok && rename(copy.c_str(), host_archive.c_str()) == 0;
    if (ok) tested.replaced();
  }
  host::end_rewrite(area, tmp, &lock);
  return ok;
}

bool tool_lines(std::vector<std::string> argv, std::vector<std::string>* lines) {
  ToolRun run;
  run.argv = std::move(argv);
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  if (!r.ok()) return false;
  lines->clear();
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) nl = r.out.size();
    lines->push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return true;
}

bool list_with_7z(const std::string& host_archive, const char* type, std::vector<Entry>* out) {
  ToolRun run;
  run.argv = {"7z", "l", "-slt", "-p-"};
  if (type && *type) run.argv.push_back(std::string("-t") + type);
  run.argv.push_back("--");
  run.argv.push_back(host_archive);
  run.capture = true;
  run.stderr_null = true;
  ToolResult r = run_tool(run);
  if (!r.ok()) return false;
  std::string kind;
  return parse_7z_listing(r.out, out, &kind);
}

}  // namespace kit
