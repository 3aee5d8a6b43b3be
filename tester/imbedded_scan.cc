// Archives inside the upload. Each sweep walks the workspace to its last leaf
// directory, deletes what cannot be tested there, and handles every found
// archive: comment stripped, integrity test, extraction into "inttemp.$$$"
// beside it, a scan of the whole workspace, then the same inside the inner
// directory. The leaf is removed and the next sweep walks the smaller tree,
// until the workspace is empty.
//
// Two things DOS never met are decided here:
//  - A sweep whose last leaf cannot be removed ends the run with an I/O
//    error: every later walk would find the same leaf, and the sweeps would
//    never end.
//  - A directory inside an inner directory (an archive with stored paths) is
//    not taken for a file. delete_unrecognised leaves it; test_found_archives
//    enters it, handles it like an inner directory and removes it. Only
//    entries the host lists as directories are entered (links never are), so
//    the walk stays inside the workspace, and each level lengthens the path,
//    so depth ends where the host refuses the path.
//  - Only "." and ".." are skipped by name. A host name beginning with "."
//    is a file or a directory like any other: recognised by its bytes,
//    tested, or deleted, never left unseen.
//
// The cost is linear in the tree: listings carry names and directory bits
// only, and each sweep's last leaf is found from the previous walk, kept as
// the path from the workspace down to the leaf. Between sweeps the tree only
// loses that leaf, so nothing above it needs reading again.
#include <string>
#include <vector>

#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
#include "host/dos_list.h"
#include "tester/activity_log.h"
#include "tester/exit_codes.h"
#include "tester/fossil.h"
#include "tester/kinds.h"
#include "tester/run_state.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

namespace {

constexpr std::string_view kInnerDir = "inttemp.$$$";

std::string last_leaf;  // full DOS name of the last leaf directory, set by each walk

// The last walk: from the workspace down to the last leaf, each level's full
// name and the subdirectories it holds that are not yet removed, in listing
// order. The last of them is the one the walk went down.
struct Level {
  std::string dir;
  std::vector<std::string> subdirs;
};
std::vector<Level> walk;
std::string walked_from;  // the directory the walk was started with

bool is_dot_entry(const host::NameEntry& e) {
  return e.name == "." || e.name == "..";
}

std::vector<host::NameEntry> list_here() {
  std::vector<host::NameEntry> entries;
  host::dos_list_here(&entries);
  return entries;
}

std::vector<std::string> subdirectories_here() {
  std::vector<std::string> out;
  for (host::NameEntry& e : list_here())
    if (e.directory && !is_dot_entry(e)) out.push_back(std::move(e.name));
  return out;
}

std::string current_dir() {
  std::string dir;
  host::dos_get_cwd(0, &dir);
  return dir;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '\\') p += '\\';
  p += name;
  return p;
}

void change_dir_or_end(std::string_view dir) {
  if (uint16_t err = host::dos_chdir(dir)) end_with_io_error(err);
}

// A directory met inside an inner directory: its files are handled where they
// lie, then it goes. It must go: a leftover would stop its leaf's removal.
void handle_inner_subdirectory(const host::NameEntry& e) {
  host::dos_set_attr(e.name, host::kAttrDirectory);
  change_dir_or_end(e.name);
  delete_unrecognised();
  test_found_archives();
  change_dir_or_end("..");
  if (uint16_t err = host::dos_rmdir(e.name)) end_with_io_error(err);
}

void test_found_archive(const std::string& name) {
  const std::string named = shown(name);
  log_line("   " + name + " was found Internally and is being tested");
  if (ansi_caller())
    send_remote(activity_found(named));
  else
    send_remote(named + " was found internally and is being tested.\n\r");
  con_color(kColorFound);
  con_line(named + " was found internally");
  con_color(kColorStage);

  strip_comment(name);
  crc_test(name);
  if (uint16_t err = host::dos_mkdir(kInnerDir)) end_with_io_error(err);
  change_dir_or_end(kInnerDir);
  expand_archive("..\\" + name);
  run_virus_scan(run.workspace_path);
  if (ansi_caller()) send_remote(status_mark(kImbeddedRow[1], MarkKind::kPassed));

  delete_unrecognised();
  test_found_archives();

  const std::string inner = current_dir();
  if (ansi_caller()) send_remote(status_mark(kClearingRow[1], MarkKind::kWorking));
  if (inner != run.workspace_path) {
    change_dir_or_end("..");
    host::dos_rmdir(inner);  // a leftover is met again by the leaf's removal
  }
  if (ansi_caller()) send_remote(status_mark(kClearingRow[1], MarkKind::kPassed));
}

void imbedded_sweep() {
  run.imbedded_pass = 1;
  const std::string remembered = current_dir();
  find_last_leaf(run.workspace_path);
  delete_unrecognised();
  const std::string leaf = last_leaf;
  for (const host::NameEntry& e : list_here()) {
    if (!is_dot_entry(e)) {
      change_dir_or_end(leaf);
      test_found_archives();
    }
    change_dir_or_end(remembered);
  }
}

}  // namespace

void scan_imbedded() {
  walk.clear();
  for (;;) {
    host::dos_chdir(run.workspace_path);
    if (host::dos_count_here(3) < 3) return;  // nothing besides "." and ".."
    imbedded_sweep();
    if (last_leaf != run.workspace_path) {
      change_dir_or_end("..");
      if (uint16_t err = host::dos_rmdir(last_leaf)) end_with_io_error(err);
    }
    if (walk.size() > 1 && walk.back().dir == last_leaf) {
      walk.pop_back();
      walk.back().subdirs.pop_back();
    } else {
      // The workspace was its own leaf, and what its sweep left there (an
      // inner directory that would not go) is met by a fresh walk.
      walk.clear();
    }
  }
}

void find_last_leaf(std::string_view directory) {
  if (walk.empty() || walked_from != directory) {
    walk.clear();
    walked_from = directory;
    host::dos_chdir(directory);
    walk.push_back({current_dir(), subdirectories_here()});
  }
  // Down the last subdirectory of every level, as the depth-first walk of the
  // whole tree would end. A directory that will not be entered is passed by;
  // its parent then cannot be removed, which ends the scan.
  while (!walk.back().subdirs.empty()) {
    Level& here = walk.back();
    const std::string sub = join(here.dir, here.subdirs.back());
    host::dos_set_attr(sub, host::kAttrDirectory);
    if (host::dos_chdir(sub) != 0) {
      here.subdirs.pop_back();
      continue;
    }
    walk.push_back({current_dir(), subdirectories_here()});
  }
  host::dos_chdir(walk.back().dir);
  last_leaf = current_dir();
}

void delete_unrecognised() {
  for (const host::NameEntry& e : list_here()) {
    if (is_dot_entry(e) || e.directory) continue;
    // Recognition clears the attributes to archive alone and opens the file,
    // ending the run with an I/O error where that open fails: the clearing
    // and the open-and-close before it need not be done twice.
    if (!recognise_kind(e.name)) {
      // An archive no configured tool can test would otherwise go unseen
      // inside, where the scanner cannot read its kind.
      if (run.kind != "non" && run.kind != "gif" && run.kind != "td0") {
        scan_untested_archive(e.name);
      }
      if (uint16_t err = host::dos_delete(e.name)) end_with_io_error(err);
    }
  }
}

void test_found_archives() {
  for (const host::NameEntry& e : list_here()) {
    if (e.directory && !is_dot_entry(e)) {
      handle_inner_subdirectory(e);
    } else if (!is_dot_entry(e) && recognise_kind(e.name)) {
      test_found_archive(e.name);
    }
    if (ansi_caller()) send_remote(kActivityFinishedEntry);
  }
}

}  // namespace vok
