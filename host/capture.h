// What the configuration check needs of the host beyond a run's services: a
// child's output kept instead of shown, and whether a program or device is
// there at all.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// dos_exec with the child's standard output and standard error taken into
// *out instead of reaching the screen.
uint16_t dos_exec_captured(std::string_view program, std::string_view tail, std::string* out);

// Where a program setting leads: 0 and its host path when it names a
// runnable file, else the DOS error a start would meet (2 no such file,
// 3 no such directory, 15 no such drive, 5 not runnable).
uint16_t find_program(std::string_view program, std::string* host_path);

// A host path that names a character device (a tty or pty).
bool is_device(const std::string& host_path);
// Something is at the host path / a regular file is (links followed).
bool host_path_exists(const std::string& host_path);
bool is_regular_file(const std::string& host_path);
// Both host paths reach one entry (case, links and mounts seen through).
bool same_entry(const std::string& a, const std::string& b);

}  // namespace host
