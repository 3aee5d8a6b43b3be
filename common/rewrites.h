// Archive rewrites work in ".vokw" beside the archive, since the result is
// renamed into place; each has a directory of its own there, held by a lock
// its process keeps. A rewrite killed mid-way leaves a copy of an untested
// upload in the upload area, which a board lists.
#pragma once
#include <string>

namespace vok {

// Removes a directory tree (host path) without following links.
void remove_tree(const std::string& path);

// A private directory is held by the lock on its "lock" file, which its
// process keeps open while it works there. hold_dir() makes and takes that
// lock (the fd; -1 when it cannot be made). held_dir_abandoned() is true once
// the process is gone: the lock is free, or there is none and the directory
// is ten minutes old.
int hold_dir(const std::string& dir);
bool held_dir_abandoned(const std::string& dir);

// A fresh rewrite directory below `host_dir`/.vokw, held by *lock_fd (-1
// when the lock could not be made) until it is closed; "" when none can be
// made.
std::string begin_rewrite(const std::string& host_dir, int* lock_fd);
// Removes the finished rewrite directory, lets go of its lock, and removes
// ".vokw" when no other rewrite is under way.
void end_rewrite(const std::string& host_dir, const std::string& dir, int lock_fd);

// Beside the files of `host_dir`: removes the rewrite directories whose lock
// is free (their process is gone), those of a process killed before its
// lock existed, and the lock-less ".vokw.XXXXXX" directories of older kits,
// both once ten minutes old. A live rewrite is never touched.
void remove_dead_rewrites(const std::string& host_dir);

}  // namespace vok
