// Lookups through the name index and the held current-directory handles stay
// true to the directory when it changes behind them: by a child, by this
// process, or by a case-different name.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/process.h"
#include "host/workspace.h"
#include "tests/unit/host_test_fixture.h"

namespace host::testing {
namespace {

class HostIndex : public TempDrives {
 protected:
  // Runs a shell command as a child started the DOS way, in the DOS current directory.
  void child(const std::string& cmd) {
    std::string quoted;  // a quote inside the quoted tail is doubled
    for (char ch : cmd) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    ASSERT_EQ(dos_exec("/bin/sh", " -c \"" + quoted + "\""), 0) << cmd;
  }
  // Host name below base_ that the DOS path reaches, "" when it names nothing.
  std::string reached(const std::string& dos) {
    uint8_t a = 0;
    if (dos_get_attr(dos, &a) != 0) return "";
    std::string h;
    EXPECT_EQ(dos_resolve(dos, &h), 0);
    return h.substr(base_.size() + 1);
  }
};

TEST_F(HostIndex, ChangesBehindTheIndexAreSeen) {
  make_dir("c/Dir");
  make_file("c/Dir/Abc");
  ASSERT_EQ(dos_chdir("C:\\DIR"), 0);
  // Each step changes the directory, then checks what names reach; the first
  // lookups build the index, every later one must see the change.
  struct Step {
    const char* change;  // a child's shell command in C:\DIR, or "" for none
    const char* dos;
    const char* want;  // host name reached below c/Dir, "" for none
  } steps[] = {
      {"", "ABC", "c/Dir/Abc"},
      {"", "NEW.TXT", ""},
      {"echo x > new.txt", "NEW.TXT", "c/Dir/new.txt"},  // created by a child after the lookup
      {"echo x > ABC", "ABC", "c/Dir/ABC"},              // an exact name still wins
      {"", "aBC", "c/Dir/ABC"},                          // then the smallest in bytes
      {"echo x > abc", "aBC", "c/Dir/ABC"},
      {"rm ABC", "aBC", "c/Dir/Abc"},
      {"rm Abc abc new.txt", "ABC", ""},  // removed: never reached
      {"", "NEW.TXT", ""},
      {"mv ../Other.ZIP .", "OTHER.ZIP", "c/Dir/Other.ZIP"},  // moved in
      {"echo x > 'q\"t'", "Q_T", "c/Dir/q\"t"},               // by its shown form
      {"mv 'q\"t' ..", "Q_T", ""},                            // moved out
  };
  make_file("c/Other.ZIP");
  for (const Step& s : steps) {
    if (*s.change) child(s.change);
    EXPECT_EQ(reached(s.dos), s.want) << s.change << " then " << s.dos;
  }
}

TEST_F(HostIndex, OwnChangesAndCreatesThroughTheIndex) {
  make_dir("c/Dir");
  ASSERT_EQ(dos_chdir("C:\\DIR"), 0);
  EXPECT_EQ(dos_create_new("Readme.TXT"), 0);
  EXPECT_EQ(dos_create_new("README.txt"), kDosFileExists);  // the same name to DOS
  EXPECT_EQ(reached("readme.txt"), "c/Dir/Readme.TXT");
  EXPECT_EQ(dos_rename("README.TXT", "Other.txt"), 0);
  EXPECT_EQ(reached("README.TXT"), "");
  EXPECT_EQ(reached("OTHER.TXT"), "c/Dir/Other.txt");
  EXPECT_EQ(dos_delete("OTHER.TXT"), 0);
  EXPECT_EQ(reached("OTHER.TXT"), "");
  EXPECT_EQ(dos_mkdir("Sub"), 0);
  EXPECT_EQ(dos_mkdir("SUB"), kDosAccessDenied);
  // A directory removed and made again is another directory with its own names.
  EXPECT_EQ(dos_create_new("SUB\\One"), 0);
  EXPECT_EQ(reached("SUB\\ONE"), "c/Dir/Sub/One");
  EXPECT_EQ(dos_delete("SUB\\ONE"), 0);
  EXPECT_EQ(dos_rmdir("SUB"), 0);
  EXPECT_EQ(dos_mkdir("sub"), 0);
  EXPECT_EQ(reached("SUB\\ONE"), "");
  child("echo x > sub/one");
  EXPECT_EQ(reached("SUB\\ONE"), "c/Dir/sub/one");
}

TEST_F(HostIndex, NamesListingIsTheFindersOrder) {
  make_dir("c/Dir/Sub");
  for (const char* n : {"b.zip", "A.ZIP", "a.zip", "C.TXT", "x*y", ".hid"})
    make_file(std::string("c/Dir/") + n);
  ASSERT_EQ(dos_set_attr("C:\\DIR\\C.TXT", kAttrHidden), 0);
  auto finder_names = [](const std::string& pattern, uint8_t mask) {
    std::vector<DirEntry> v;
    dos_list(pattern, mask, &v);
    std::vector<std::string> out;
    for (const DirEntry& e : v) out.push_back(e.name);
    return out;
  };
  struct Case {
    const char* pattern;
    uint8_t mask;
  } cases[] = {
      {"C:\\DIR\\*.*", kAttrAll},       {"C:\\DIR\\*.ZIP", kAttrAll}, {"C:\\DIR\\*.*", 0},
      {"C:\\DIR\\*.*", kAttrDirectory}, {"C:\\*.*", kAttrAll},        {"C:\\DIR\\X_Y", kAttrAll},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      std::vector<std::string> names;
      dos_list_names(c.pattern, c.mask, &names);
      EXPECT_EQ(names, finder_names(c.pattern, c.mask)) << c.pattern << " mask " << int(c.mask);
      std::vector<std::string> first;
      dos_list_names(c.pattern, c.mask, &first, 3);
      std::vector<std::string> all = finder_names(c.pattern, c.mask);
      all.resize(std::min<size_t>(all.size(), 3));
      EXPECT_EQ(first, all) << c.pattern;
    }
    if (round == 1) break;
    // The second round lists after a child's and our own changes.
    ASSERT_EQ(dos_chdir("C:\\DIR"), 0);
    child("echo x > 0first; rm b.zip");
    ASSERT_EQ(dos_rename("A.ZIP", "Z.ZIP"), 0);
  }
  // A root shows this run's workspace by its DOS name, in the finder's place for it.
  workspace_tag();
  make_dir("d/VOKTEMP.$$$." + workspace_tag_value());
  make_dir("d/VOKTEMP.$$$");  // another run's, hidden behind this run's
  make_file("d/VOKTEMP.$$$-X");
  make_file("d/VOKTEMP.$$$.A");
  std::vector<std::string> root;
  dos_list_names("D:\\*.*", kAttrAll, &root);
  EXPECT_EQ(root, finder_names("D:\\*.*", kAttrAll));
  workspace_untag();
  std::vector<std::string> none;
  EXPECT_EQ(dos_list_names("C:\\DIR\\*.ARJ", kAttrAll, &none), kDosNoMoreFiles);
  EXPECT_EQ(dos_list_names("C:\\NOPE\\*.*", kAttrAll, &none), kDosPathNotFound);
}

TEST_F(HostIndex, HeldCurrentDirectoryFollowsRenamesAndChildren) {
  make_dir("c/A/B");
  make_file("c/A/B/F", "old");
  ASSERT_EQ(dos_chdir("C:\\A\\B"), 0);
  EXPECT_EQ(reached("F"), "c/A/B/F");
  // A child puts another B in the old one's place: names lead to the new one,
  // as they would when walked from the root.
  ASSERT_EQ(dos_chdir("C:\\A"), 0);
  ASSERT_EQ(dos_chdir("B"), 0);
  child("cd .. && mv B B.old && mkdir B && echo new > B/G");
  EXPECT_EQ(reached("F"), "");
  EXPECT_EQ(reached("G"), "c/A/B/G");
  EXPECT_EQ(reached("..\\B.OLD\\F"), "c/A/B.old/F");
  EXPECT_EQ(reached("C:\\A\\B\\G"), "c/A/B/G");
  // Our own rename of a directory above the current one: the current
  // directory no longer exists by its name.
  ASSERT_EQ(dos_rename("C:\\A", "C:\\Z"), 0);
  uint8_t a = 0;
  EXPECT_EQ(dos_get_attr("G", &a), kDosPathNotFound);
  EXPECT_EQ(dos_create_new("H"), kDosPathNotFound);
  EXPECT_EQ(reached("C:\\Z\\B\\G"), "c/Z/B/G");
  ASSERT_EQ(dos_chdir("C:\\Z\\B"), 0);
  EXPECT_EQ(reached("..\\..\\Z\\B\\G"), "c/Z/B/G");
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, "C:\\Z\\B");
}

TEST_F(HostIndex, FinderReadsEachEntryAsItIsReached) {
  make_dir("c/Dir");
  for (const char* n : {"A", "B", "C", "D"}) make_file(std::string("c/Dir/") + n);
  DosFinder finder;
  DirEntry e;
  ASSERT_EQ(finder.first("C:\\DIR\\*.*", 0, &e), 0);
  EXPECT_EQ(e.name, "A");
  // Gone before it is reached: never returned; changed: returned as it is now.
  ASSERT_EQ(dos_delete("C:\\DIR\\B"), 0);
  ASSERT_EQ(dos_set_attr("C:\\DIR\\C", kAttrHidden), 0);
  ASSERT_EQ(dos_set_attr("C:\\DIR\\D", kAttrReadOnly), 0);
  ASSERT_EQ(finder.next(&e), 0);
  EXPECT_EQ(e.name, "D");
  EXPECT_EQ(e.attr, kAttrReadOnly);
  EXPECT_EQ(finder.next(&e), kDosNoMoreFiles);
}

TEST_F(HostIndex, DirectoriesLeftBelowAreCheckedBeforeUse) {
  make_dir("c/A/B/C");
  make_file("c/A/B/C/F");
  // Each step goes down to C:\A\B\C and back up (to the root, or to C:\A,
  // whose own handle is then trusted), changes what lies below behind the
  // held handles, then looks down again.
  struct Step {
    const char* how;  // "child": a child's shell command; "raw": this process, past the host layer
    const char* change;
    const char* want;  // what C:\A\B\C\G reaches below base_, "" for nothing
  } steps[] = {
      {"child", "mv B B.old$$ && mkdir -p B/C && echo x > B/C/G", "c/A/B/C/G"},
      {"raw", "A/B", "c/A/B/C/G"},  // B replaced again: renamed away, made anew
      {"dos", "", ""},              // C removed and made again through the host layer
  };
  int raw = 0;
  for (const char* up : {"C:\\", "C:\\A"}) {
    for (const Step& s : steps) {
      SCOPED_TRACE(up);
      ASSERT_EQ(dos_chdir("C:\\A\\B\\C"), 0) << s.change;
      ASSERT_EQ(dos_chdir(up), 0);
      const std::string how = s.how;
      if (how == "child") {
        child("cd " + at("c/A") + " && " + s.change);
      } else if (how == "raw") {
        const std::string away = at("c/A/B.raw" + std::to_string(raw++));
        ASSERT_EQ(rename(at("c/A/B").c_str(), away.c_str()), 0);
        make_dir("c/A/B/C");
        make_file("c/A/B/C/G");
      } else {
        ASSERT_EQ(dos_delete("C:\\A\\B\\C\\G"), 0);
        ASSERT_EQ(dos_rmdir("C:\\A\\B\\C"), 0);
        ASSERT_EQ(dos_mkdir("C:\\A\\B\\C"), 0);
      }
      EXPECT_EQ(reached("C:\\A\\B\\C\\G"), s.want) << s.change;
      ASSERT_EQ(dos_chdir("C:\\A\\B\\C"), 0);
      EXPECT_EQ(reached("G"), s.want) << s.change;
      EXPECT_EQ(dos_create_new("H"), 0);
      EXPECT_TRUE(exists("c/A/B/C/H")) << s.change;
      ASSERT_EQ(dos_delete("H"), 0);
    }
  }
}

TEST_F(HostIndex, DeepCurrentDirectoriesHoldBoundedHandles) {
  auto open_fds = [] {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  };
  std::string rel = "c", dos = "C:";
  for (int i = 0; i < 300; ++i) {
    rel += "/d";
    dos += "\\D";
  }
  make_dir(rel);
  make_file(rel + "/F");
  const size_t before = open_fds();
  ASSERT_EQ(dos_chdir(dos), 0);
  EXPECT_LT(open_fds(), before + 150);
  EXPECT_EQ(reached("F"), rel + "/F");
  ASSERT_EQ(dos_chdir("..\\.."), 0);
  EXPECT_EQ(reached("D\\D\\F"), rel + "/F");
  std::string cwd;
  ASSERT_EQ(dos_get_cwd(0, &cwd), 0);
  EXPECT_EQ(cwd, dos.substr(0, dos.size() - 4));
}

TEST_F(HostIndex, AReadingHandleKnowsItsSizeFromTheOpen) {
  make_file("c/f", "12345");
  DosFile r, w;
  ASSERT_EQ(r.open("C:\\F", DosFile::kRead), 0);
  ASSERT_EQ(w.open("C:\\F", DosFile::kAppend), 0);
  ASSERT_EQ(w.write("678"), 0);
  int64_t rs = 0, ws = 0;
  ASSERT_EQ(r.size(&rs), 0);
  ASSERT_EQ(w.size(&ws), 0);
  EXPECT_EQ(rs, 5);
  EXPECT_EQ(ws, 8);  // a writing one follows its file
  r.close();
  ASSERT_EQ(r.open("C:\\F", DosFile::kRead), 0);
  ASSERT_EQ(r.size(&rs), 0);
  EXPECT_EQ(rs, 8);
}

TEST_F(HostIndex, AttributeWritesThatChangeNothingStoreNothing) {
  make_file("c/f");
  make_dir("c/d");
  const std::string f = at("c/f"), d = at("c/d");
  auto stored = [](const std::string& p) {
    unsigned char b;
    return lgetxattr(p.c_str(), "user.vok.dosattr", &b, 1) == 1;
  };
  ASSERT_EQ(dos_set_attr("C:\\F", kAttrArchive), 0);
  ASSERT_EQ(dos_set_attr("C:\\D", kAttrDirectory), 0);
  EXPECT_FALSE(stored(f));
  EXPECT_FALSE(stored(d));
  // A change is still written, and setting it back is a change too.
  ASSERT_EQ(dos_set_attr("C:\\F", kAttrReadOnly | kAttrHidden), 0);
  ASSERT_EQ(dos_set_attr("C:\\F", kAttrArchive), 0);
  uint8_t a = 0;
  ASSERT_EQ(dos_get_attr("C:\\F", &a), 0);
  EXPECT_EQ(a, kAttrArchive);
  EXPECT_EQ(dos_delete("C:\\F"), 0);
}

}  // namespace
}  // namespace host::testing
