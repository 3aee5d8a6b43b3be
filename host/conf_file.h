// Reading a settings file the programs meet at start (vokhost.conf): only a
// regular file, and only a small one. A FIFO, a device or a directory at
// that path would hang the reader or feed it without end, and every run
// would inherit the damage; such a file is refused with a reason instead.
#pragma once
#include <cstddef>
#include <string>

namespace host {

enum class ConfRead { kRead, kMissing, kRefused };

// The whole file into *text when it is a regular file of at most `limit`
// bytes. kMissing when nothing is at the path; kRefused with *why otherwise.
// The open never waits (O_NONBLOCK), so a FIFO cannot hold it.
ConfRead read_conf_file(const std::string& path, size_t limit, std::string* text, std::string* why);

// The directory this program's executable lies in, with a final '/'; ""
// when the host cannot say.
std::string own_dir();

}  // namespace host
