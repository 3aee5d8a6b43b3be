// The kit's own reading of a ZIP's names, against unzip's listing of the
// same archives made by Info-ZIP's zip: where it answers it answers as unzip
// does, and what only unzip can read is left to it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/zip_listing.h"

namespace {

namespace fs = std::filesystem;

class ZipListing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vokzl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "src" / "SUB");
    write("src/A.TXT", "alpha");
    write("src/SUB/B.TXT", "beta");
    write("src/.HIDDEN", "dot");
    write("src/back\\slash", "b");
    write("src/\xe9t\xe9.txt", "high");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
  }
  std::string slurp(const std::string& rel) {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const std::string& rel) { return (dir_ / rel).string(); }
  // Runs a shell line in the sources' directory.
  void sh(const std::string& line) {
    const std::string cmd = "cd '" + path("src") + "' && " + line + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << line;
  }
  // unzip's listing, one name a line; false when unzip will not list it.
  bool unzip_names(const std::string& archive, std::vector<std::string>* out) {
    out->clear();
    FILE* p = popen(("unzip -Z1 '" + archive + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return false;
    std::string all;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    const int status = pclose(p);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      if (nl > pos) out->push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::path dir_;
};

TEST_F(ZipListing, AnswersAsUnzipDoesOrLeavesItToUnzip) {
  sh("zip -q -r ../plain.zip A.TXT SUB .HIDDEN");
  sh("cp ../plain.zip ../comment.zip && echo 'Tested By Someone' | zip -q -z ../comment.zip");
  // An end record's signature inside the comment, with room for a whole record after it.
  sh("cp ../plain.zip ../trap.zip && printf 'PK\\005\\006 and then twenty-two more bytes' | zip -q -z "
     "../trap.zip");
  // One too close to the end to hold a whole record.
  sh("cp ../plain.zip ../short.zip && printf 'end PK\\005\\006 end' | zip -q -z ../short.zip");
  sh("zip -q ../odd.zip 'back\\slash' A.TXT");
  sh("zip -q ../high.zip \"$(printf '\\351t\\351.txt')\" A.TXT");
  sh("zip -q -fz ../zip64.zip A.TXT");
  // Code in front of the entries, the offsets not adjusted: unzip allows for it.
  write("sfx.zip", std::string(1000, 'M') + slurp("plain.zip"));
  // A central directory cut short, and an archive of nothing.
  std::string cut = slurp("plain.zip");
  cut.erase(cut.size() - 30, 1);
  write("cut.zip", cut);
  write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));

  struct Case {
    const char* archive;
    bool read_here;
  } cases[] = {
      {"plain.zip", true}, {"comment.zip", true}, {"trap.zip", false}, {"short.zip", false},
      {"odd.zip", false},  {"high.zip", false},   {"zip64.zip", false},
      {"sfx.zip", false},  {"cut.zip", false},    {"empty.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::vector<std::string> ours, theirs;
    const bool read = kit::read_zip_names(path(c.archive), &ours);
    EXPECT_EQ(read, c.read_here);
    if (!read) {
      EXPECT_TRUE(ours.empty());
      continue;
    }
    ASSERT_TRUE(unzip_names(path(c.archive), &theirs));
    EXPECT_EQ(ours, theirs);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(kit::read_zip_names(path("plain.zip"), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "SUB/", "SUB/B.TXT", ".HIDDEN"}));
  EXPECT_FALSE(kit::read_zip_names(path("missing.zip"), &names));
  EXPECT_FALSE(kit::read_zip_names(path("src"), &names));
}

}  // namespace
