// Rewriting a file that may be a running program. Linux refuses writes to a
// running executable (DOS had no such rule), so the new contents go into a
// fresh file beside the old one, which then takes its place by rename.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace host {

// Reads the file (a DOS or host path), lets `edit` change the contents (it
// returns 0 to go on, or a DOS error to leave the file untouched), writes
// them to a new file in the same directory with the old one's mode bits,
// owner and DOS attributes, syncs it and renames it over the old one.
// Returns 0 or a DOS error; on any error the old file stays as it was.
// Fails with 5 while the read-only attribute is set, as a DOS write would.
uint16_t dos_rewrite_file(std::string_view path,
                          const std::function<uint16_t(std::string* contents)>& edit);

// Whether dos_rewrite_file could replace the file: 0, or the DOS error it
// would meet (2 or 3 not there, 5 a read-only attribute, not a file, or a
// directory that takes no new file). What DOS asks of a file opened for
// reading and writing.
uint16_t dos_can_rewrite(std::string_view path);

}  // namespace host
