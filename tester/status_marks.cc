#include "tester/status_marks.h"

#include <cstdio>
#include <cstdlib>

#include "common/names.h"

#define ESC "\x1b"
#define DC "\xdc"
#define LAMP3 DC DC DC
#define LAMP2 DC DC

namespace vok {

namespace {

struct MarkEntry {
  int row;
  MarkKind kind;
  std::string_view seq;
};

constexpr MarkEntry kMarks[] = {
    // CRC row
    {7, MarkKind::kWorking, ESC "[7;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    // Row 18 has no working mark of its own: a found archive's test begins
    // with the panel reset, which lights it.
    {7, MarkKind::kPassed, ESC "[7;56H" ESC "[34;47m" LAMP3 ESC "[7;67H" LAMP2 ESC "[0m"},
    {18, MarkKind::kPassed, ESC "[18;56H" ESC "[34;47m" LAMP3 ESC "[18;67H" LAMP2 ESC "[0m"},
    {7, MarkKind::kFailed,
     ESC "[7;56H" ESC "[34;47m" LAMP3 ESC "[7;72H" ESC "[31;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    {18, MarkKind::kFailed,
     ESC "[18;56H" ESC "[34;47m" LAMP3 ESC "[18;72H" ESC "[31;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    // Expansion row
    {8, MarkKind::kWorking, ESC "[8;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {19, MarkKind::kWorking, ESC "[19;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {8, MarkKind::kPassed,
     ESC "[8;56H" ESC "[34;47m" LAMP3 ESC "[8;67H" LAMP2 ESC "[24;1H" ESC "[0m"},
    {19, MarkKind::kPassed,
     ESC "[19;56H" ESC "[34;47m" LAMP3 ESC "[19;67H" LAMP2 ESC "[24;1H" ESC "[0m"},
    {8, MarkKind::kFailed,
     ESC "[8;56H" ESC "[34;47m" LAMP3 ESC "[8;72H" ESC "[31;47;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    // A found archive that cannot be extracted fails the upload: its row gets
    // the failed lamp the upload's own row has.
    {19, MarkKind::kFailed,
     ESC "[19;56H" ESC "[34;47m" LAMP3 ESC "[19;72H" ESC "[31;47;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    // Scan row
    {9, MarkKind::kWorking, ESC "[9;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {20, MarkKind::kWorking, ESC "[20;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {9, MarkKind::kPassed, ESC "[9;56H" ESC "[34;47m" LAMP3 ESC "[9;67H" LAMP2 ESC "[0m"},
    {20, MarkKind::kPassed, ESC "[20;56H" ESC "[34;47m" LAMP3 ESC "[20;67H" LAMP2 ESC "[0m"},
    {9, MarkKind::kFailed,
     ESC "[9;56H" ESC "[34;47m" LAMP3 ESC "[9;72H" ESC "[31;47;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    {20, MarkKind::kFailed,
     ESC "[20;56H" ESC "[34;47m" LAMP3 ESC "[20;72H" ESC "[31;47;5m" LAMP2 ESC "[24;1H" ESC "[0m"},
    // Imbedded row: row 10's working lamp is steady bright green, not blinking cyan.
    {10, MarkKind::kWorking, ESC "[10;56H" ESC "[1;32;47m" LAMP3 ESC "[0m"},
    {21, MarkKind::kWorking, ESC "[21;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {21, MarkKind::kPassed, ESC "[21;56H" ESC "[34;47m" LAMP3 ESC "[21;67H" LAMP2 ESC "[0m"},
    {10, MarkKind::kPassed, ESC "[10;56H" ESC "[34;47m" LAMP3 ESC "[10;67H" LAMP2 ESC "[0m"},
    // Clearing row: row 11 leaves blinking cyan in force, and parks after its reset.
    {22, MarkKind::kWorking, ESC "[22;56H" ESC "[1;36;47;5m" LAMP3 ESC "[0m"},
    {22, MarkKind::kPassed, ESC "[22;56H" ESC "[34;47m" LAMP3 ESC "[22;67H" LAMP2 ESC "[0m"},
    {11, MarkKind::kWorking, ESC "[11;56H" ESC "[0;1;36;47;5m" LAMP3},
    {11, MarkKind::kPassed,
     ESC "[11;56H" ESC "[0;34;47m" LAMP3 ESC "[11;67H" ESC "[34;47m" LAMP2 ESC "[0m" ESC "[24;1H"},
};

}  // namespace

std::string_view status_mark(int row, MarkKind kind) {
  for (const MarkEntry& m : kMarks) {
    if (m.row == row && m.kind == kind) return m.seq;
  }
  std::fprintf(stderr, "internal error: no status mark for row %d kind %d\n", row,
               static_cast<int>(kind));
  std::abort();
}

const std::array<std::string_view, 5> kPanelReset = {
    ESC "[18;56H" ESC "[0;1;36;47;5m" LAMP3 ESC "[0;30;47m" ESC "[18;67H" LAMP2,
    ESC "[19;56H" LAMP3 ESC "[19;67H" LAMP2,
    ESC "[20;56H" LAMP3 ESC "[20;67H" LAMP2,
    ESC "[21;56H" LAMP3 ESC "[21;67H" LAMP2,
    ESC "[22;56H" LAMP3 ESC "[22;67H" LAMP2 ESC "[0m",
};

const std::string_view kScanAloneWorking =
    ESC "[9;56H" ESC "[1;36;47;5m" LAMP3 ESC "[24;1H" ESC "[0m";
const std::string_view kScanAlonePassed =
    ESC "[9;56H" ESC "[1;34;47m" LAMP3 ESC "[9;67H" LAMP2 ESC "[24;1H" ESC "[0m";

std::string name_field(std::string_view display_name) {
  return std::string(ESC "[5;38H" ESC "[0;1;33m") + shown(display_name);
}
const std::string_view kActivityUndefined = ESC "[16;38HUndefined";
std::string activity_crc_name(std::string_view display_name) {
  return std::string(ESC "[16;38H" ESC "[0;1;33m") + shown(display_name);
}
const std::string_view kActivitySearching = ESC "[16;38H" ESC "[0;1;5mSearching..." ESC "[0m";
std::string activity_found(std::string_view name) {
  return std::string(ESC "[16;38H            " ESC "[16;38H" ESC "[1;33m") + shown(name) +
         ESC "[0m";
}
const std::string_view kActivityFinishedEntry =
    ESC "[16;38H            " ESC "[16;38H" ESC "[1;33mFinished    " ESC "[0m";
const std::string_view kActivityFinishedClearing = ESC "[16;38H" ESC "[0;1;33m  Finished  ";
const std::string_view kMessageNotFound =
    ESC "[24;1H" ESC "[31mFile to be tested was not found... Please inform the sysop.";
const std::string_view kMessageNoSpace =
    ESC "[24;1H" ESC "[31mThere is insufficient space to test this file.";
const std::string_view kMessageSavedForLater =
    ESC "[24;1H" ESC "[31mThe file has been saved for later testing.";

}  // namespace vok
