// The scanner's record of one run: an unnamed file in the workspace, made by
// the tester once it holds its workspace, inherited by every child and named
// to them in VOK_SCAN_RECORD ("<fd>:<inode>"). Having no name, no listing,
// extraction or wipe ever meets it, nothing an upload holds can stand in for
// it, and it goes with the tester however that ends. It lies on the
// workspace's own file system, whose change times it can vouch for. What is
// kept in it is SCAN.EXE's business (kit/scan_cache.h).
#pragma once
#include <string_view>

namespace host {

inline constexpr const char* kScanRecordVar = "VOK_SCAN_RECORD";

// Makes the record in the workspace (a DOS path) and names it in the
// environment; where the file system holds no unnamed file the variable is
// removed and the scanner remembers nothing.
void scan_record_open(std::string_view dos_workspace);

}  // namespace host
