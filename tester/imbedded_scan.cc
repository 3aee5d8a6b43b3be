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
#include <string>
#include <vector>

#include "common/console.h"
#include "common/names.h"
#include "host/dos_fs.h"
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

bool is_dot_entry(const host::DirEntry& e) {
  return e.name == "." || e.name == "..";
}
bool is_directory(const host::DirEntry& e) {
  return (e.attr & host::kAttrDirectory) != 0;
}

std::vector<host::DirEntry> list_here() {
  std::vector<host::DirEntry> entries;
  host::dos_list("*.*", host::kAttrAll, &entries);
  return entries;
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
void handle_inner_subdirectory(const host::DirEntry& e) {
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
  for (const host::DirEntry& e : list_here()) {
    if (!is_dot_entry(e)) {
      change_dir_or_end(leaf);
      test_found_archives();
    }
    change_dir_or_end(remembered);
  }
}

}  // namespace

void scan_imbedded() {
  for (;;) {
    host::dos_chdir(run.workspace_path);
    if (list_here().size() < 3) return;  // nothing besides "." and ".."
    imbedded_sweep();
    if (last_leaf != run.workspace_path) {
      change_dir_or_end("..");
      if (uint16_t err = host::dos_rmdir(last_leaf)) end_with_io_error(err);
    }
  }
}

void find_last_leaf(std::string_view directory) {
  host::dos_chdir(directory);
  const std::string here = current_dir();
  for (const host::DirEntry& e : list_here()) {
    // DOS names never begin with "." but for the two directory entries; on
    // the host ".name" is a directory like any other and must be walked, or
    // it would outlive every sweep.
    if (!is_directory(e) || is_dot_entry(e)) continue;
    const std::string sub = join(here, e.name);
    host::dos_set_attr(sub, host::kAttrDirectory);
    find_last_leaf(sub);
  }
  last_leaf = current_dir();
}

void delete_unrecognised() {
  for (const host::DirEntry& e : list_here()) {
    if (is_dot_entry(e) || is_directory(e)) continue;
    host::dos_set_attr(e.name, host::kAttrArchive);
    {
      host::DosFile f;
      if (uint16_t err = f.open(e.name, host::DosFile::kRead)) end_with_io_error(err);
    }
    if (!recognise_kind(e.name)) {
      if (uint16_t err = host::dos_delete(e.name)) end_with_io_error(err);
    }
  }
}

void test_found_archives() {
  for (const host::DirEntry& e : list_here()) {
    if (is_directory(e) && !is_dot_entry(e)) {
      handle_inner_subdirectory(e);
    } else if (recognise_kind(e.name)) {
      test_found_archive(e.name);
    }
    if (ansi_caller()) send_remote(kActivityFinishedEntry);
  }
}

}  // namespace vok
