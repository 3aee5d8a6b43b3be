#include "host/drives.h"

#include <sys/statvfs.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "host/dos_fs.h"
#include "host/dos_internal.h"
#include "host/env_number.h"
#include "host/workspace.h"

namespace host {
namespace detail {
namespace {

std::array<std::string, 26> g_roots;  // empty: drive does not exist
std::once_flag g_loaded;

void load_now() {
  for (char l = 'C'; l <= 'Z'; ++l) {
    std::string& root = g_roots[l - 'A'];
    root.clear();
    std::string var = "VOK_DRIVE_";
    var += l;
    const char* v = std::getenv(var.c_str());
    if (v == nullptr || *v == '\0') continue;
    // Roots are trusted and may be symlinks; resolve them once so that host
    // paths compare against the physical directory.
    char buf[PATH_MAX];
    if (realpath(v, buf) == nullptr) continue;
    struct stat st;
    if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    root = buf;
  }
}

}  // namespace

void load_drive_map() {
  std::call_once(g_loaded, [] {});  // an explicit load counts as the first
  load_now();
}

const std::string* root_of(char letter) {
  std::call_once(g_loaded, load_now);
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (letter < 'A' || letter > 'Z') return nullptr;
  const std::string& r = g_roots[letter - 'A'];
  return r.empty() ? nullptr : &r;
}

bool is_drive_root(const std::string& host_dir) {
  for (char l = 'C'; l <= 'Z'; ++l)
    if (const std::string* r = root_of(l); r != nullptr && *r == host_dir) return true;
  return host_dir == "/";
}

}  // namespace detail

std::optional<std::string> drive_root(char letter) {
  const std::string* r = detail::root_of(letter);
  if (r == nullptr) return std::nullopt;
  return *r;
}

int64_t disk_free(int drive_number) {
  char letter;
  if (drive_number == 0) {
    letter = dos_current_drive();
  } else if (drive_number >= 1 && drive_number <= 26) {
    letter = static_cast<char>('A' + drive_number - 1);
  } else {
    return -1;
  }
  const std::string* root = detail::root_of(letter);
  if (root == nullptr) return -1;
  struct statvfs vfs;
  if (statvfs(root->c_str(), &vfs) != 0) return -1;
  unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  if (bytes > static_cast<unsigned long long>(INT64_MAX)) bytes = INT64_MAX;
  int64_t free_bytes = static_cast<int64_t>(bytes);
  std::string var = "VOK_FREE_";
  var += letter;
  int64_t cap;
  if (env_number(var.c_str(), &cap) && cap < free_bytes) free_bytes = cap;
  return free_bytes;
}

const RootView& root_view() {
  return workspace_view();
}

}  // namespace host
