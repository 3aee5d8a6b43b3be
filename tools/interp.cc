#include "tools/interp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/version.h"
#include "host/cmdtail.h"
#include "host/dos_fs.h"
#include "host/drives.h"
#include "host/process.h"

namespace vokcmd {
namespace {

constexpr std::string_view kOneCopied = "        1 file(s) copied";
constexpr std::string_view kNoneCopied = "        0 file(s) copied";
constexpr std::string_view kBadCommand = "Bad command or file name";

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The built-ins' reports go to stdout with CR LF, as DOS writes them, so that
// "> nul" hides them; the interpreter's own complaints go to stderr.
void say(std::string_view line) {
  std::string s(line);
  s += "\r\n";
  write_all(1, s);
}

void complain(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(2, s);
}

bool same_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_file(const std::string& host_path) {
  struct stat st;
  return ::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  return slash == std::string::npos ? host_path : host_path.substr(slash + 1);
}

std::string dir_name(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

int copy_failed(std::string_view why) {
  say(why);
  say(kNoneCopied);
  return 1;
}

// Copies the open source into a fresh temporary file beside the target and
// renames it over the target: the target is either the whole new file or
// untouched, never a torn copy.
int copy_into_place(int in, const struct stat& src, const std::string& target,
                    const std::string& shown_target) {
  std::string tmp = dir_name(target) + "/~vokcopy.XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    return copy_failed(errno == ENOSPC || errno == EDQUOT
                           ? "Insufficient disk space"
                           : "File creation error - " + std::string(shown_target));
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : ENOSPC;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // DOS copy keeps the file's date and time but not its read-only attribute.
  mode_t mode = ((src.st_mode & 0777) | S_IWUSR) & ~current_umask();
  if (!err && ::fchmod(out, mode) != 0) err = errno;
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (!err && ::futimens(out, times) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    if (err == ENOSPC || err == EDQUOT) return copy_failed("Insufficient disk space");
    return copy_failed("File creation error - " + shown_target);
  }
  say(kOneCopied);
  return 0;
}

// A name in a host directory, matched without regard to case; an exact
// match wins, otherwise the first match in name order.
std::string find_in_dir(const std::string& dir, const std::string& name, bool need_exec) {
  auto fits = [need_exec](const std::string& p) {
    return is_file(p) && (!need_exec || ::access(p.c_str(), X_OK) == 0);
  };
  std::string exact = dir + "/" + name;
  if (fits(exact)) return exact;
  std::string best;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  while (struct dirent* e = ::readdir(d)) {
    if (!same_ci(e->d_name, name)) continue;
    std::string p = dir + "/" + e->d_name;
    if (!fits(p)) continue;
    if (best.empty() || p < best) best = p;
  }
  ::closedir(d);
  return best;
}

// EXEC takes 79 characters of program name: hand over the host path when it
// fits, else its DOS form (a long PATH entry below a mapped drive still runs).
std::string exec_name(const std::string& host_path) {
  if (host_path.size() <= host::kMaxProgramPath) return host_path;
  std::string dos;
  if (host::dos_from_host(host_path, &dos) && dos.size() <= host::kMaxProgramPath) return dos;
  return host_path;
}

bool has_extension(std::string_view name) {
  size_t last = name.find_last_of("\\/:");
  std::string_view leaf = last == std::string_view::npos ? name : name.substr(last + 1);
  return leaf.find('.') != std::string_view::npos;
}

std::string trim_right(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return std::string(s.substr(0, end));
}

bool open_input(const std::string& name, int* fd) {
  std::string host_path;
  if (is_nul_device(name)) {
    host_path = "/dev/null";
  } else if (host::dos_resolve(name, &host_path) != 0 || !is_file(host_path)) {
    complain("File not found - " + name);
    return false;
  }
  *fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    complain("File not found - " + name);
    return false;
  }
  return true;
}

bool open_output(const std::string& name, bool append, int* fd) {
  std::string host_path;
  if (is_nul_device(name)) {
    host_path = "/dev/null";
  } else {
    if (host::dos_resolve(name, &host_path) != 0) {
      complain("File creation error - " + name);
      return false;
    }
    // DOS refuses to write a read-only file or a directory, whoever runs it.
    struct stat st;
    if (::stat(host_path.c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)))) {
      complain("Access denied - " + name);
      return false;
    }
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  *fd = ::open(host_path.c_str(), flags, 0666);
  if (*fd < 0) {
    complain("File creation error - " + name);
    return false;
  }
  return true;
}

// The pipe's temporary file, outside the board; unlinked at once, so it goes
// with its last descriptor whatever happens.
int open_pipe_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/vokcmd-pipe.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

// stdin and stdout as they were before a stage's redirections.
class SavedStdio {
 public:
  SavedStdio() {
    in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  }
  ~SavedStdio() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  void restore() {
    put_back(in_, 0);
    put_back(out_, 1);
  }

 private:
  static void put_back(int saved, int fd) {
    if (saved >= 0) {
      ::dup2(saved, fd);
    } else {
      ::close(fd);
    }
  }
  int in_, out_;
};

int run_stage(const Stage& st) {
  if (same_ci(st.program, "echo")) return builtin_echo(st.tail);
  if (same_ci(st.program, "copy")) return builtin_copy(st.args);
  if (same_ci(st.program, "ren") || same_ci(st.program, "rename")) return builtin_ren(st.args);
  std::string program = find_program(st.program);
  if (program.empty()) {
    complain(kBadCommand);
    return 1;
  }
  if (program.size() > host::kMaxProgramPath) {
    complain("vokcmd: " + program + ": more than the 79 characters EXEC takes");
    complain(kBadCommand);
    return 1;
  }
  // DOS would hand the blank before a removed redirection to the program too;
  // the tail ends at the last argument here.
  const std::string tail = trim_right(st.tail);
  if (host::cut_inside_name(tail)) {
    complain("vokcmd: " + program + ": its command line would be cut inside a file name");
    return 1;
  }
  const int limit = host::exec_timeout_seconds();
  uint16_t code = host::dos_exec(program, tail, limit);
  if (code == host::kStartRefused) {
    complain(kBadCommand);
    return 1;
  }
  if (code == host::kChildEnded)
    complain("vokcmd: " + program + ": ended after " + std::to_string(limit) +
             " seconds (VOK_EXEC_TIMEOUT)");
  return code;
}

}  // namespace

int builtin_echo(std::string_view tail) {
  // The first character after "echo" is its delimiter; the rest is the text,
  // blanks before a removed redirection included, as DOS echoes them.
  std::string text(tail.empty() ? std::string_view{} : tail.substr(1));
  if (!tail.empty() && tail[0] == '.') {
    say(text);
    return 0;
  }
  std::string word = trim_right(text);
  size_t lead = word.find_first_not_of(" \t");
  word = lead == std::string::npos ? std::string() : word.substr(lead);
  if (word.empty()) {
    say("ECHO is on.");
  } else if (!same_ci(word, "on") && !same_ci(word, "off")) {
    say(text);
  }
  return 0;
}

int builtin_copy(const std::vector<std::string>& args) {
  if (args.empty()) {
    say("Required parameter missing");
    return 1;
  }
  if (args.size() > 2) {
    say("Too many parameters - " + args[2]);
    return 1;
  }
  const std::string& src = args[0];
  const std::string dst = args.size() == 2 ? args[1] : ".";

  std::string src_host;
  uint16_t rc = host::dos_resolve(src, &src_host);
  if (rc == 15) return copy_failed("Invalid drive specification");
  struct stat ss;
  if (rc != 0 || ::stat(src_host.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode)) {
    return copy_failed("File not found - " + src);
  }
  std::string target;
  rc = host::dos_resolve(dst, &target);
  if (rc == 15) return copy_failed("Invalid drive specification");
  if (rc != 0) return copy_failed("Path not found - " + dst);

  struct stat ts;
  bool exists = ::stat(target.c_str(), &ts) == 0;
  if (exists && S_ISDIR(ts.st_mode)) {
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    target += "/" + base_name(src_host);
    exists = ::stat(target.c_str(), &ts) == 0;
  }
  if (exists) {
    if (ts.st_dev == ss.st_dev && ts.st_ino == ss.st_ino) {
      return copy_failed("File cannot be copied onto itself");
    }
    if (S_ISDIR(ts.st_mode) || !(ts.st_mode & S_IWUSR))
      return copy_failed("Access denied - " + dst);
  }
  // The drive's reported free space (VOK_FREE_x caps it, as a quota would)
  // decides, as it did on DOS; a file being replaced gives its room back.
  char drive = dst.size() >= 2 && dst[1] == ':' ? dst[0]
               : dst[0] == '/'                  ? 0
                                                : host::dos_current_drive();
  if (drive != 0) {
    int64_t room = host::disk_free((drive & ~0x20) - 'A' + 1);
    if (room >= 0 && ss.st_size > room + (exists ? ts.st_size : 0))
      return copy_failed("Insufficient disk space");
  }
  int in = ::open(src_host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return copy_failed("File not found - " + src);
  int result = copy_into_place(in, ss, target, dst);
  ::close(in);
  return result;
}

int builtin_ren(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    say("Invalid number of parameters");
    return 1;
  }
  const std::string& from = args[0];
  const std::string& to = args[1];
  // The new name is a bare name in the old file's directory.
  if (to.empty() || to.find_first_of("\\/:") != std::string::npos) {
    say("Invalid parameter - " + to);
    return 1;
  }
  std::string dir;
  size_t sep = from.find_last_of("\\/");
  if (sep != std::string::npos) {
    dir = from.substr(0, sep + 1);
  } else if (from.size() >= 2 && from[1] == ':') {
    dir = from.substr(0, 2);
  }
  if (host::dos_rename(from, dir + to) != 0) {
    say("Duplicate file name or file not found");
    return 1;
  }
  return 0;
}

std::string find_program(std::string_view name) {
  std::vector<std::string> names = {std::string(name)};
  if (!has_extension(name)) {
    names.push_back(std::string(name) + ".COM");
    names.push_back(std::string(name) + ".EXE");
  }
  std::string host_path;
  // A path, or a bare name in the DOS current directory: the host layer's lookup.
  for (const std::string& n : names) {
    if (host::dos_resolve(n, &host_path) == 0 && is_file(host_path)) return exec_name(host_path);
  }
  if (name.find_first_of("\\/:") != std::string_view::npos) return {};
  // A bare name along the host PATH; only absolute entries count, so the
  // search never depends on where the interpreter happens to stand.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    for (const std::string& n : names) {
      std::string found = find_in_dir(dir, n, true);
      if (!found.empty()) return exec_name(found);
    }
  }
  return {};
}

int run_command(const Command& cmd) {
  if (!cmd.error.empty()) {
    complain("vokcmd: bad command line (" + cmd.error + "); nothing was run");
    return 1;
  }
  const size_t n = cmd.stages.size();
  // Every redirection is opened before anything runs, as DOS does.
  std::vector<int> in(n, -1), out(n, -1);
  auto close_all = [&] {
    for (int fd : in)
      if (fd >= 0) ::close(fd);
    for (int fd : out)
      if (fd >= 0) ::close(fd);
  };
  for (size_t i = 0; i < n; ++i) {
    const Stage& st = cmd.stages[i];
    if ((!st.input.empty() && !open_input(st.input, &in[i])) ||
        (!st.output.empty() && !open_output(st.output, st.append, &out[i]))) {
      close_all();
      return 1;
    }
  }
  int pipe_fd = -1;
  if (n == 2) {
    pipe_fd = open_pipe_file();
    if (pipe_fd < 0) {
      complain("vokcmd: cannot create the pipe's temporary file: " + std::string(strerror(errno)));
      close_all();
      return 1;
    }
  }

  // DOS runs a pipe through a file: the left side writes it to the end, then
  // the right side reads it. A stage's own redirection wins over the pipe.
  int code = 0;
  SavedStdio saved;
  for (size_t i = 0; i < n; ++i) {
    int stage_in = in[i], stage_out = out[i];
    if (pipe_fd >= 0 && i == 0 && stage_out < 0) stage_out = pipe_fd;
    if (pipe_fd >= 0 && i == 1) {
      ::lseek(pipe_fd, 0, SEEK_SET);
      if (stage_in < 0) stage_in = pipe_fd;
    }
    if (stage_in >= 0) ::dup2(stage_in, 0);
    if (stage_out >= 0) ::dup2(stage_out, 1);
    code = run_stage(cmd.stages[i]);
    saved.restore();
  }
  if (pipe_fd >= 0) ::close(pipe_fd);
  close_all();
  return code;
}

int vokcmd_main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    if (argv[1][2] == 'v')
      std::printf("vokcmd %.*s\n", static_cast<int>(vok::kVersion.size()), vok::kVersion.data());
    else
      std::printf(
          "Usage: vokcmd /c COMMAND   the command interpreter that COMSPEC names\n"
          "COMMAND: echo, copy, REN, a program by DOS or host path or a bare name,\n"
          "with one |, <, > or >> and nul. Started by a program, the command comes\n"
          "from VOK_CMDTAIL; by hand, from the arguments.\n");
    return 0;
  }
  host::dos_init();
  std::string text;
  if (const char* tail = std::getenv("VOK_CMDTAIL")) {
    text = tail;
  } else {
    for (int i = 1; i < argc; ++i) {
      if (i > 1) text += ' ';
      text += argv[i];
    }
  }
  std::string command;
  if (!take_switch(text, &command)) {
    complain("vokcmd: usage: vokcmd /c COMMAND");
    return 1;
  }
  int code = run_command(parse_command(command));
  // A child ended by a signal ends the interpreter the same way, so the
  // caller sees a Ctrl-Break (or a crash) rather than a low byte of 0.
  if (code > 0xFF) {
    int sig = (code >> 8) == 1 ? SIGINT : SIGTERM;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 1;
  }
  return code;
}

}  // namespace vokcmd
