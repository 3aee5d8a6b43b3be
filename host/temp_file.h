// Private scratch files of the host's own, outside every drive: made new
// (never an existing name, never through a link), readable by this user only.
#pragma once
#include <string>

namespace host {

// An empty file "<stem>.XXXXXX" in $TMPDIR (or /tmp); false when none can be made.
bool make_private_file(const char* stem, std::string* path);
// The whole file, at most `limit` bytes of it; "" when it cannot be read.
std::string read_private_file(const std::string& path, size_t limit);
void remove_private_file(const std::string& path);
// This process's id, for the names and records it leaves.
int process_id();

}  // namespace host
