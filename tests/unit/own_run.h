// Test cases run as runs of their own, in a child each.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace host::testing {

// Failures seen in a child, sent back to the test as text.
class Checks {
 public:
  void operator()(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Runs `body` in a child of its own: an account belongs to a run, and each
// case must be a run of its own whichever way the tests are started.
inline std::string in_own_run(const std::function<void(Checks&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Checks c;
    body(c);
    const std::string& t = c.text();
    ssize_t w = write(fds[1], t.data(), t.size());
    _exit(w == static_cast<ssize_t>(t.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "the child did not end well\n";
  return out;
}

}  // namespace host::testing
