// Whether a file is there for the programs to take: one open for reading and
// writing, the DOS way (host/dos_fs.h). Like any such open it sets the
// archive bit on a file whose stored attributes lack it.
#pragma once
#include <string_view>

namespace vok {

// True when the path is not empty and the file opens for reading and
// writing; a read-only file or a directory counts as missing.
bool file_exists(std::string_view path);

}  // namespace vok
