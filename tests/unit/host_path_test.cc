// Pure path pieces: parsing, shown names, wildcard matching, the errno table.
#include <gtest/gtest.h>

#include <cerrno>

#include "host/dos_error.h"
#include "host/dos_internal.h"

namespace host::detail {
namespace {

TEST(ParsePath, Table) {
  struct Case {
    const char* path;
    bool host;
    char drive;
    bool absolute;
    std::vector<std::string> comps;
  } cases[] = {
      {"C:\\BBS\\FILES", false, 'C', true, {"BBS", "FILES"}},
      {"c:/bbs/files/", false, 'C', true, {"bbs", "files"}},
      {"d:sub\\x.txt", false, 'D', false, {"sub", "x.txt"}},
      {"\\A\\\\B", false, 0, true, {"A", "B"}},
      {"..\\inner.zip", false, 0, false, {"..", "inner.zip"}},
      {"X:", false, 'X', false, {}},
      {"name", false, 0, false, {"name"}},
      {"1:\\A", false, 0, false, {"1:", "A"}},  // not a drive letter
      {"/host/path", true, 0, false, {}},
  };
  for (const Case& c : cases) {
    ParsedPath p = parse_path(c.path);
    EXPECT_EQ(p.host, c.host) << c.path;
    EXPECT_EQ(p.drive, c.drive) << c.path;
    EXPECT_EQ(p.absolute, c.absolute) << c.path;
    EXPECT_EQ(p.comps, c.comps) << c.path;
  }
  EXPECT_EQ(parse_path("/host/path").host_path, "/host/path");
}

TEST(Normalise, DotDotStopsAtRoot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalise({"A", "B"}, {"..", "C"}), (V{"A", "C"}));
  EXPECT_EQ(normalise({"A"}, {"..", "..", "..", "X"}), (V{"X"}));
  EXPECT_EQ(normalise({}, {".", "A", ".", "B", ".."}), (V{"A"}));
}

TEST(ShownName, ReplacesWhatDosCannotHold) {
  EXPECT_EQ(shown_name("a*b?c.txt"), "a_b_c.txt");
  EXPECT_EQ(shown_name("x\\y:z\"<>|"), "x_y_z____");
  EXPECT_EQ(shown_name(std::string("ctl\x01\x1f\x7f", 6)), "ctl___");
  EXPECT_EQ(shown_name("Plain NAME.zip"), "Plain NAME.zip");
  EXPECT_EQ(shown_name("\x80\xe9.txt"), "\x80\xe9.txt");  // high bytes pass
  EXPECT_FALSE(valid_dos_name("a*b"));
  EXPECT_FALSE(valid_dos_name("a/b"));
  EXPECT_FALSE(valid_dos_name(""));
  EXPECT_TRUE(valid_dos_name("inttemp.$$$"));
}

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.*", "a-very-long-host-name.extension", true},
      {"????????.???", "a-very-long-host-name.extension", true},
      {"????????.???", "NOEXT", true},
      {"*.*", ".", true},
      {"*", "anything.at.all", true},
      {"*.zip", "UPLOAD.ZIP", true},
      {"*.ZIP", "upload.zip.txt", false},
      {"README.*", "readme", true},  // no extension satisfies ".*"
      {"README.*", "readme.txt", true},
      {"README.*", "readme2.txt", false},
      {"A?C", "abc", true},
      {"A?C", "ac", false},
      {"FILE_ID.DIZ", "file_id.diz", true},
      {"FILE_ID.DIZ", "file_id.diz2", false},
      {"*.", "noext", true},
      {"*.", "has.ext", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
}

TEST(DosErrorFromErrno, Table) {
  struct Case {
    int err;
    uint16_t want;
  } cases[] = {
      {0, 0},           {ENOENT, 2},  {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {ELOOP, 3},
      {EMFILE, 4},      {ENFILE, 4},  {EACCES, 5},  {EPERM, 5},        {EROFS, 5},
      {EISDIR, 5},      {ENOTEMPTY, 5}, {EBUSY, 5}, {EEXIST, 5},       {EBADF, 6},
      {ENOMEM, 8},      {EXDEV, 17},  {ENOSPC, 39}, {EDQUOT, 39},      {EIO, 31},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_error_from_errno(c.err), c.want) << c.err;
  // Whatever the host invents later is still a failure, never success.
  EXPECT_NE(dos_error_from_errno(EHWPOISON), 0);
}

}  // namespace
}  // namespace host::detail
