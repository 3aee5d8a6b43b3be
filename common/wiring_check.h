// What the programs' --check share: the "ok"/"FAIL" lines, and the checks of
// the host side every program relies on (host map file, drive map, COMSPEC).
#pragma once
#include <cstdint>
#include <string>

namespace vok::wiring {

// "ok WHAT" on standard output.
void ok(const std::string& what);
// "FAIL WHAT: TODO" on standard output, counted.
void fail(const std::string& what, const std::string& todo);
// A FAIL line printed by someone else (a tool's own check).
void count_failure();
int failures();
void reset_failures();

std::string dos_error_text(uint16_t err);
// The drive letter a DOS path names, or 0 for a host path or a relative one.
char drive_of(const std::string& path);
std::string map_hint(char drive);
// When `drive` is mapped to a directory that is not there: one FAIL for
// `what` saying so (not that the drive is unmapped), and true.
bool fail_if_drive_missing(const std::string& what, char drive);
// 0 when the directory (DOS, a drive root, or host form) exists and takes a
// new file; else the DOS error, *is_dir telling whether it is a directory.
uint16_t writable_dir(const std::string& dir, bool* is_dir);

void check_host_conf();
void check_drives();
// `uses`: what the interpreter does for this program, as a plural phrase.
void check_comspec(const std::string& uses);

}  // namespace vok::wiring
