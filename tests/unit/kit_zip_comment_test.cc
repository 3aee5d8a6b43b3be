/*
 * Checks the two functions that deal with a ZIP archive's comment. The first must return the
 * offset of the end record whose stated comment length runs exactly to the end of the file, or -1;
 * the second must give text CR LF line ends and hold it to 65535 bytes. Test archives are built in
 * memory as 40 filler bytes and a made-up record, so a hit is at 40.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/kit.h"

namespace kit {
namespace {

// An end record with a comment, after `before` bytes of archive.
std::string end_record(const std::string& comment) {
  std::string r("PK\x05\x06", 4);
  r += std::string(16, '\0');
  r += static_cast<char>(comment.size() & 0xFF);
  r += static_cast<char>(comment.size() >> 8);
  return r + comment;
}

TEST(ZipComment, EndRecordIsTheOneWhoseCommentReachesTheEnd) {
  const std::string front(40, 'x');
  struct Case {
    const char* what;
    std::string file;
    int64_t at;
  } cases[] = {
      {"no comment", front + end_record(""), 40},
      {"a comment", front + end_record("hello"), 40},
      {"a signature inside the comment",
       front + end_record(std::string("PK\x05\x06 not a record", 18)), 40},
      {"bytes after the comment", front + end_record("hello") + "junk", -1},
      {"no record", front, -1},
      {"cut in the record", (front + end_record("")).substr(0, 55), -1},
  };
  for (const Case& c : cases) {
    const int64_t size = static_cast<int64_t>(c.file.size());
    EXPECT_EQ(zip_end_record(c.file, 0, size), c.at) << c.what;
    // The same found from a tail read further in.
    if (c.at > 10) {
      // The second argument is where the tail begins in the file: the record sits at 30 in this
      // string, yet the answer stays 40.
      EXPECT_EQ(zip_end_record(c.file.substr(10), 10, size), c.at) << c.what;
    }
  }
}

TEST(ZipComment, DosLineEnds) {
  struct Case {
    std::string text, comment;
  } cases[] = {
      {"Tested By VOK Quorvex Version 5.0", "Tested By VOK Quorvex Version 5.0"},
      {"one\ntwo\n", "one\r\ntwo"},
      {"one\r\ntwo\r\n\r\n", "one\r\ntwo"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"a\rb", "a\rb"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_comment(c.text), c.comment) << c.text;
  EXPECT_EQ(dos_comment(std::string(70000, 'x')).size(), 65535u);
  std::string lines;
  for (int i = 0; i < 30000; ++i) lines += "ab\n";
  const std::string cut = dos_comment(lines);  // 4 bytes a line once the ends are CR LF
  EXPECT_LE(cut.size(), 65535u);
  // 16383 lines take 65532 bytes; "ab" makes 65534, and a CR whose LF no longer fits must go.
  EXPECT_GT(cut.size(), 65530u);
  EXPECT_EQ(cut.back(), 'b');
}

}  // namespace
}  // namespace kit
