// EXEC on the host: fork and execve, never a shell. The child learns of a
// failed execve through a close-on-exec pipe, so a refused start can never be
// mistaken for a child's own exit code.
#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cmdtail.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"

extern char** environ;

namespace host {

uint16_t dos_exec(std::string_view program, std::string_view tail) {
  std::string prog(program.substr(0, kMaxProgramPath));
  if (prog.empty() || prog.find('\0') != std::string::npos) return kStartRefused;
  std::string path;
  if (dos_resolve(prog, &path) != 0) return kStartRefused;
  // The program itself may be a symlink (the kit's stand-ins are); its own
  // path stays argv[0] so a multi-call binary knows its role.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return kStartRefused;

  const std::string cut = cut_tail(tail);
  std::vector<std::string> args = split_tail(cut);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string tail_var = "VOK_CMDTAIL=" + std::string(cut.c_str());  // the host cannot carry NULs
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VOK_CMDTAIL=", 12) != 0) envp.push_back(*e);
  envp.push_back(tail_var.data());
  envp.push_back(nullptr);

  const std::string cwd = detail::current_host_dir();

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return kStartRefused;

  // Ctrl-Break belongs to the child while it runs, as under DOS.
  struct sigaction ign {}, old_int {}, old_quit {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  std::fflush(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t w = ::write(pipefd[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  ::close(pipefd[1]);
  uint16_t result = kStartRefused;
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (n <= 0 && r == pid) {
      if (WIFEXITED(status)) {
        result = static_cast<uint16_t>(WEXITSTATUS(status) & 0xFF);
      } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        result = static_cast<uint16_t>((sig == SIGINT ? 0x100 : 0x200) | (sig & 0xFF));
      }
    }
  }
  ::close(pipefd[0]);
  detail::forget_dir_handles();  // the child may have renamed or replaced our directories
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return result;
}

}  // namespace host
