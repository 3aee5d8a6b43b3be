#include "host/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/process.h"

namespace host {

uint16_t dos_exec_captured(std::string_view program, std::string_view tail, std::string* out) {
  out->clear();
  std::fflush(nullptr);
  FILE* tmp = std::tmpfile();
  if (tmp == nullptr) return kStartRefused;
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fileno(tmp), 1);
  dup2(fileno(tmp), 2);
  uint16_t code = dos_exec(program, tail);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::rewind(tmp);
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, tmp)) > 0;) out->append(chunk, got);
  std::fclose(tmp);
  return code;
}

uint16_t find_program(std::string_view program, std::string* host_path) {
  if (uint16_t err = dos_resolve(program, host_path)) return err;
  struct stat st;
  if (stat(host_path->c_str(), &st) != 0) return kDosFileNotFound;
  if (!S_ISREG(st.st_mode) || access(host_path->c_str(), X_OK) != 0) return kDosAccessDenied;
  return 0;
}

bool is_device(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool host_path_exists(const std::string& host_path) {
  return access(host_path.c_str(), F_OK) == 0;
}

bool is_regular_file(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_entry(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace host
