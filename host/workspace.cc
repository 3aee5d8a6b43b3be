#include "host/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host/dir_lock.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/dos_internal.h"
#include "host/run_account.h"

namespace host {
namespace {

std::string g_tag;
bool g_tag_read = false;
DirLock g_held;

// Only a tag of our own form is taken from the environment: nothing in it may
// turn the workspace's name into a path.
bool tag_form(std::string_view t, long* pid) {
  size_t dash = t.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || t.size() > 40) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool ok = i < dash ? (c >= '0' && c <= '9')
                       : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  if (dash + 1 == t.size()) return false;
  if (pid) *pid = std::strtol(std::string(t.substr(0, dash)).c_str(), nullptr, 10);
  return true;
}

std::string host_name_of_tag(const std::string& tag) {
  return std::string(kWorkspaceName) + "." + tag;
}

bool is_plain_workspace(std::string_view name) {
  return detail::upper_ascii(name) == kWorkspaceName;
}

bool run_alive(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

const std::string& workspace_tag_value() {
  if (!g_tag_read) {
    g_tag_read = true;
    const char* v = std::getenv(kWorkspaceTagVar);
    g_tag = v != nullptr && tag_form(v, nullptr) ? v : "";
  }
  return g_tag;
}

void workspace_untag() {
  g_tag.clear();
  g_tag_read = false;  // read again, from an environment without it
  unsetenv(kWorkspaceTagVar);
  run_account_forget();
}

void workspace_tag() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid() << 16);
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%ld-%08x", static_cast<long>(getpid()), r);
  g_tag = buf;
  g_tag_read = true;
  setenv(kWorkspaceTagVar, buf, 1);
  // Its extractions, each a child of its own, draw on one account.
  run_account_begin(true);
}

uint16_t workspace_hold(std::string_view dos_path) {
  std::string h;
  if (uint16_t e = dos_resolve(dos_path, &h)) return e;
  DirLock l;
  if (int err = l.try_hold_at(AT_FDCWD, h.c_str()))
    return err == EWOULDBLOCK ? uint16_t{kDosSharingViolation} : dos_error_from_errno(err);
  g_held = std::move(l);
  return kDosOk;
}

void workspace_sweep(char drive, const std::function<void(const std::string& dos_path)>& wipe) {
  const std::string* root = detail::root_of(drive);
  if (root == nullptr) return;
  int rootfd = open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return;
  std::vector<std::string> stale;
  if (DIR* d = fdopendir(dup(rootfd))) {
    const std::string prefix = std::string(kWorkspaceName) + ".";
    const std::string& mine = workspace_tag_value();
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (is_plain_workspace(n)) {
        if (mine.empty()) stale.push_back(n);
        continue;
      }
      if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string tag = n.substr(prefix.size());
      long pid = 0;
      // A live owner may not hold its lock yet: it makes the directory first.
      if (!tag_form(tag, &pid) || tag == mine || run_alive(pid)) continue;
      stale.push_back(n);
    }
    closedir(d);
  }
  for (const std::string& n : stale) {
    // Gone, a link, another user's, or held by a live run: nothing to wipe.
    DirLock l;
    if (l.try_hold_at(rootfd, n.c_str()) != 0) continue;
    struct stat st;
    if (fstat(l.fd(), &st) != 0 || st.st_uid != geteuid()) continue;
    wipe(std::string{drive, ':', '\\'} + n);
  }
  close(rootfd);
}

namespace {

class WorkspaceView final : public RootView {
 public:
  void to_host(std::string* name) const override {
    const std::string& tag = workspace_tag_value();
    if (!tag.empty() && is_plain_workspace(*name)) *name = host_name_of_tag(tag);
  }
  bool hides(std::string_view host_name) const override {
    return !workspace_tag_value().empty() && is_plain_workspace(host_name);
  }
  std::string shown_as(const std::string& host_name) const override {
    const std::string& tag = workspace_tag_value();
    if (tag.empty()) return host_name;
    if (host_name == host_name_of_tag(tag)) return std::string(kWorkspaceName);
    return host_name;
  }
};

}  // namespace

const RootView& workspace_view() {
  static const WorkspaceView view;
  return view;
}
}  // namespace host
