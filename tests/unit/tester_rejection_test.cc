/*
 * Checks the pure path arithmetic that picks the names a failed upload may be moved to; strings go
 * in and strings come out, so no disk is needed. A table covers drives, extensions and host paths,
 * and a second test splits one long path and then builds a target from it, so that both steps must
 * keep the directory whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "tester/rejection.h"

namespace vok {
namespace {

TEST(RejectTargets, Table) {
  struct Case {
    const char *upload, *sysop, *ext;
    // With .VOK, first keeps the upload's own extension, cut to the dot and three characters:
    // A.TAR.GZ gives A.TAR. With .VIR it already carries the new extension, so first and second
    // are equal.
    const char *first, *second, *in_place, *new_name;
    // A SYSOPDIR that is a host path counts as the same drive whatever the upload's letter, as
    // with D: and /srv/sysop/.
    bool same;
  } cases[] = {
      {"C:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "C:\\UP\\TEST.VOK", "TEST.VOK", true},
      {"C:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VIR", "C:\\SYSOP\\TEST.VIR", "C:\\SYSOP\\TEST.VIR",
       "C:\\UP\\TEST.VIR", "TEST.VIR", true},
      {"c:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "c:\\UP\\TEST.VOK", "TEST.VOK", true},  // the upload's letter is upper-cased
      {"C:\\UP\\TEST.ZIP", "c:\\SYSOP", ".VOK", "c:\\SYSOP\\TEST.ZIP", "c:\\SYSOP\\TEST.VOK",
       "C:\\UP\\TEST.VOK", "TEST.VOK", false},  // SYSOPDIR's is not
      {"D:\\UP\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "D:\\UP\\TEST.VOK", "TEST.VOK", false},
      {"C:\\UP\\README", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\README", "C:\\SYSOP\\README.VOK",
       "C:\\UP\\README.VOK", "README.VOK", true},  // no extension
      {"C:\\UP\\LONGERNAME.ZIPPED", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\LONGERNAME.ZIP",
       "C:\\SYSOP\\LONGERNAME.VOK", "C:\\UP\\LONGERNAME.VOK", "LONGERNAME.VOK",
       true},  // a long host name keeps its whole base name
      {"C:\\UP\\TEST.ZIP", "/srv/sysop", ".VIR", "/srv/sysop/TEST.VIR", "/srv/sysop/TEST.VIR",
       "C:\\UP\\TEST.VIR", "TEST.VIR", true},  // a host path is moved into
      {"D:\\UP\\TEST.ZIP", "/srv/sysop/", ".VOK", "/srv/sysop/TEST.ZIP", "/srv/sysop/TEST.VOK",
       "D:\\UP\\TEST.VOK", "TEST.VOK", true},
      {"C:\\UP\\A.TAR.GZ", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\A.TAR", "C:\\SYSOP\\A.VOK",
       "C:\\UP\\A.VOK", "A.VOK", true},  // the extension starts at the first "."
      {"C:\\UP.D\\X.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\X.ZIP", "C:\\SYSOP\\X.VOK",
       "C:\\UP.D\\X.VOK", "X.VOK", true},  // a "." in a directory is not the extension
      {"C:\\TEST.ZIP", "C:\\SYSOP", ".VOK", "C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK",
       "C:\\TEST.VOK", "TEST.VOK", true},
  };
  for (const Case& c : cases) {
    RejectTargets t = reject_targets(c.upload, c.sysop, c.ext);
    EXPECT_EQ(t.first, c.first) << c.upload;
    EXPECT_EQ(t.second, c.second) << c.upload;
    EXPECT_EQ(t.in_place, c.in_place) << c.upload;
    EXPECT_EQ(t.new_name, c.new_name) << c.upload;
    // The drive result depends on both paths, so the message names both; rows sharing an upload
    // could not be told apart otherwise.
    EXPECT_EQ(t.same_drive, c.same) << c.upload << " " << c.sysop;
  }
}

TEST(RejectTargets, LongDirectoryKeptWhole) {
  // Cut to 67, the in-place name would land in another directory.
  std::string dir = "C:\\" + std::string(70, 'D') + "\\";
  // The directory is 74 characters long and keeps its closing backslash, so directory, name and
  // extension join again without a separator.
  UploadParts p = split_upload_path(dir + "F.ZIP");
  EXPECT_EQ(p.dir, dir);
  EXPECT_EQ(p.name, "F");
  EXPECT_EQ(p.ext, ".ZIP");
  EXPECT_EQ(reject_targets(dir + "F.ZIP", "C:\\SYSOP", ".VOK").in_place, dir + "F.VOK");
}

}  // namespace
}  // namespace vok
