// Private directories the kit works in and sweeps: an archive's rewrite in
// ".vokw" beside the archive (the result is renamed into place), a scan's
// directory in the workspace or TMPDIR. Each is held by its process's lock
// (host/dir_lock.h); one whose process was killed is removed by the next
// sweep there, since a rewrite killed mid-way leaves a copy of an untested
// upload in the upload area, which a board lists.
//
// A sweep removes only what is its own: directories of the kit's own names,
// owned by this user, reached without following a link at any step below
// the directory it was given (a ".vokw" that is a link, or another user's, is
// never entered, swept or written to).
#pragma once
#include <string>

#include "host/dir_lock.h"

namespace host {

// Removes a directory tree (host path) without following links.
void remove_tree(const std::string& path);

// A fresh rewrite directory below `host_dir`/.vokw, held by *lock until
// end_rewrite; "" when none can be made there.
std::string begin_rewrite(const std::string& host_dir, DirLock* lock);
// Removes the finished rewrite directory, lets go of its lock, and removes
// ".vokw" when no other rewrite is under way.
void end_rewrite(const std::string& host_dir, const std::string& dir, DirLock* lock);

// Beside the files of `host_dir`: removes the rewrite directories whose
// process is gone and the lock-less ".vokw.XXXXXX" directories of older kits
// once ten minutes old. A live rewrite is never touched.
void remove_dead_rewrites(const std::string& host_dir);

// In `base`: removes the directories whose names begin with `prefix` and
// whose process is gone.
void remove_abandoned_dirs(const std::string& base, const char* prefix);

}  // namespace host
