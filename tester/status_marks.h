// Every status mark and field sequence of the caller's status screen, byte for
// byte. Stages name a mark by row and kind; nobody builds marks from parts.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace vok {

enum class MarkKind { kWorking, kPassed, kFailed };

// Status rows: [0] while the upload is tested (Main panel), [1] while archives
// found inside it are tested (Imbedded panel).
inline constexpr int kCrcRow[2] = {7, 18};
inline constexpr int kExpansionRow[2] = {8, 19};
inline constexpr int kScanRow[2] = {9, 20};
inline constexpr int kImbeddedRow[2] = {10, 21};
inline constexpr int kClearingRow[2] = {11, 22};

// The mark of a row (7-11, 18-22) and kind. A pair that the screen does not
// have (row 19 failed, say) is a broken invariant and aborts.
std::string_view status_mark(int row, MarkKind kind);

// Row 18 working, then pass lamps of row 18 and all lamps of rows 19-22 dark.
extern const std::array<std::string_view, 5> kPanelReset;
// The scan of an untestable upload alone: row 9 in its own forms.
extern const std::string_view kScanAloneWorking;
extern const std::string_view kScanAlonePassed;

// Field sequences. The names go through shown(): no control character of an
// outside name reaches the caller's terminal.
std::string name_field(std::string_view display_name);         // row 5
extern const std::string_view kActivityUndefined;              // after the name field
std::string activity_crc_name(std::string_view display_name);  // a found archive's test
extern const std::string_view kActivitySearching;              // after a clean scan
std::string activity_found(std::string_view name);             // a found archive announced
extern const std::string_view kActivityFinishedEntry;          // after each searched entry
extern const std::string_view kActivityFinishedClearing;       // after the wipe
extern const std::string_view kMessageNotFound;                // row 24, the upload is missing
extern const std::string_view kMessageNoSpace;                 // row 24, then:
extern const std::string_view kMessageSavedForLater;

}  // namespace vok
