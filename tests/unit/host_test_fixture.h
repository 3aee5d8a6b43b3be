// A scoped temporary board: base/c and base/d mapped as drives C and D.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host/dos_fs.h"

namespace host::testing {

class TempDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    std::string tmpl = (std::filesystem::temp_directory_path() / "vokhost-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl.c_str(), real), nullptr);
    base_ = real;
    for (char l = 'A'; l <= 'Z'; ++l) {
      for (const char* prefix : {"VOK_DRIVE_", "VOK_FREE_"}) {
        std::string var = prefix + std::string(1, l);
        if (const char* v = std::getenv(var.c_str())) saved_env_[var] = v;
        unsetenv(var.c_str());
      }
    }
    make_dir("c");
    make_dir("d");
    setenv("VOK_DRIVE_C", at("c").c_str(), 1);
    setenv("VOK_DRIVE_D", at("d").c_str(), 1);
    ASSERT_EQ(chdir(at("c").c_str()), 0);
    dos_init();
  }

  void TearDown() override {
    if (chdir(old_cwd_.c_str()) != 0) chdir("/");
    for (char l = 'A'; l <= 'Z'; ++l) {
      unsetenv(("VOK_DRIVE_" + std::string(1, l)).c_str());
      unsetenv(("VOK_FREE_" + std::string(1, l)).c_str());
    }
    for (const auto& [k, v] : saved_env_) setenv(k.c_str(), v.c_str(), 1);
    dos_init();
    if (chdir(old_cwd_.c_str()) != 0) chdir("/");
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Host path of something below the temporary base.
  std::string at(const std::string& rel) const { return base_ + "/" + rel; }
  void make_dir(const std::string& rel) const {
    std::filesystem::create_directories(at(rel));
  }
  void make_file(const std::string& rel, const std::string& content = "x") const {
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  void make_link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0);
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(at(rel).c_str(), &st) == 0;
  }
  std::string slurp(const std::string& host_path) const {
    std::ifstream in(host_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string base_;

 private:
  std::string old_cwd_;
  std::map<std::string, std::string> saved_env_;
};

// Still running two seconds on: neither gone nor a zombie nobody has reaped.
inline bool runs(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z')
      return false;
    usleep(20 * 1000);
  }
  return true;
}

}  // namespace host::testing
