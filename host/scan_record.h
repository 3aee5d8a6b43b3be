// The kit's records of one run: unnamed files made by the tester, inherited
// by every child and named to them in the environment ("<fd>:<inode>").
// Having no name, no listing, extraction or wipe ever meets them, nothing an
// upload holds can stand in for them, and they go with the tester however
// that ends. Each lies on the file system of the files it speaks of, whose
// change times it can vouch for. What is kept in them is the kit's business
// (kit/file_record.h).
#pragma once
#include <string_view>

namespace host {

// What SCAN.EXE scanned clean, in the workspace.
inline constexpr const char* kScanRecordVar = "VOK_SCAN_RECORD";
// What the kit tested sound after a rewrite, beside the upload.
inline constexpr const char* kTestedRecordVar = "VOK_TESTED_RECORD";
// The containers SCAN.EXE opened whole, all they held scanned clean.
inline constexpr const char* kLookRecordVar = "VOK_LOOK_RECORD";

// Makes the scan record and the look record in the workspace (a DOS path)
// and names them in the environment; where the file system holds no unnamed
// file the variables are removed and the scanner remembers nothing.
void scan_record_open(std::string_view dos_workspace);

// The same for the tested record, in the directory of the upload (a DOS
// path): without one every integrity test runs the archiver.
void tested_record_open(std::string_view dos_upload);

}  // namespace host
