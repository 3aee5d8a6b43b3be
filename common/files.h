#pragma once
#include <string_view>

namespace vok {

// True when the path is not empty and the file opens for reading and
// writing; a read-only file or a directory counts as missing.
bool file_exists(std::string_view path);

}  // namespace vok
