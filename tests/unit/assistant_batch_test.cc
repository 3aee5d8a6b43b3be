// The batch run's pure pieces: its lines, where a file is sorted to, the start choice.
#include <gtest/gtest.h>

#include "assistant/batch.h"
#include "assistant/start.h"
#include "assistant/ui.h"

namespace vok::term {
namespace {

TEST(AssistantBatch, CountAndStepLines) {
  struct Case {
    int count;
    const char* line;
  };
  const Case cases[] = {
      {1, "C:\\DL contains 1 file to be tested."},
      {0, "C:\\DL contains 0 files to be tested."},
      {3, "C:\\DL contains 3 files to be tested."},
      {-2, "C:\\DL contains -2 files to be tested."},
      {-1, "C:\\DL contains -1 files to be tested."},
  };
  for (const Case& c : cases) EXPECT_EQ(count_line("C:\\DL", c.count), c.line);
  EXPECT_EQ(step_line("A.ZIP", 2, 3), "A.ZIP is 2 of 3 files to be tested.");
  EXPECT_EQ(step_line("A.ZIP", 1, 1), "A.ZIP is the only file to be tested.");
  // Once the count is down to one (or below) the "only file" line is used.
  EXPECT_EQ(step_line("A.ZIP", 1, 0), "A.ZIP is the only file to be tested.");
}

TEST(AssistantBatch, SortTargets) {
  struct Case {
    const char* source;
    const char* dest;
    const char* target;
  };
  const Case cases[] = {
      {"C:\\DL\\FILE.ZIP", "C:\\PASSED", "C:\\PASSED\\FILE.ZIP"},
      {"C:\\DL\\NOEXT", "D:\\OK", "D:\\OK\\NOEXT"},
      {"C:\\DL\\EIGHTCHR.LZH", "C:\\P", "C:\\P\\EIGHTCHR.LZH"},
      {"C:FILE.ARJ", "C:\\P", "C:\\P\\FILE.ARJ"},
      {"C:\\DL\\A.B", "C:\\P", "C:\\P\\A.B"},
      {"C:\\DL\\.PROFILE", "C:\\P", "C:\\P\\.PROFILE"},
      // Host names that do not fit DOS's 8 + 4 keep their whole name: cut
      // down, LONGFILENAME1.ZIP and LONGFILENAME2.ZIP would meet as
      // LONGFILE.ZIP and the second tested file would be deleted.
      {"C:\\DL\\LONGFILENAME1.ZIP", "C:\\P", "C:\\P\\LONGFILENAME1.ZIP"},
      {"C:\\DL\\ARCHIVE.TAR.GZ", "C:\\P", "C:\\P\\ARCHIVE.TAR.GZ"},
      {"C:\\DL\\FILE.ZIPX", "C:\\P", "C:\\P\\FILE.ZIPX"},
  };
  for (const Case& c : cases) EXPECT_EQ(sort_target(c.source, c.dest), c.target) << c.source;
}

TEST(AssistantStart, ChoiceByBlockAndParameters) {
  using P = std::vector<std::string>;
  EXPECT_EQ(choose_start(false, P{}), StartChoice::kInstaller);
  EXPECT_EQ(choose_start(false, P{"X"}), StartChoice::kInstaller);
  EXPECT_EQ(choose_start(true, P{"C"}), StartChoice::kInstaller);
  EXPECT_EQ(choose_start(true, P{"c", "more"}), StartChoice::kInstaller);
  EXPECT_EQ(choose_start(true, P{"CC"}), StartChoice::kUsage);
  EXPECT_EQ(choose_start(true, P{"X", "C"}), StartChoice::kUsage);
  EXPECT_EQ(choose_start(true, P{""}), StartChoice::kUsage);
  EXPECT_EQ(choose_start(true, P{}), StartChoice::kBatch);
}

TEST(AssistantBatch, NamesIntoCommandLinesAndOntoTheConsole) {
  EXPECT_EQ(for_command("C:\\DL\\FILE.ZIP"), "C:\\DL\\FILE.ZIP");
  EXPECT_EQ(for_command("C:\\DL\\MY FILE.ZIP"), "\"C:\\DL\\MY FILE.ZIP\"");
  EXPECT_EQ(for_command("C:\\DL\\A\"B"), "\"C:\\DL\\A\"\"B\"");
  EXPECT_EQ(for_command("C:\\DL\\A>B"), "\"C:\\DL\\A>B\"");
  EXPECT_EQ(for_command("C:\\DL\\A\tB"), "\"C:\\DL\\A\tB\"");
  EXPECT_EQ(shown("A\x1b[2J\x7f.ZIP"), "A?[2J?.ZIP");
}

}  // namespace
}  // namespace vok::term
