// Moving an entry aside by its host path, for the exit contracts: a failed
// upload renamed where it lies, also from a signal handler.
#pragma once
#include <string>

namespace host {

// Renames `from` to `to` unless something is at `to` already: 0, or the
// errno (EEXIST when taken). Safe in a signal handler.
int rename_no_replace(const char* from, const char* to);

// Something that is not a directory lies at the host path (a file, a link,
// a device), looked at without following a link.
bool is_non_directory(const std::string& host_path);

}  // namespace host
