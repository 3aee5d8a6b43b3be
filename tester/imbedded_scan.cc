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
// loses that leaf, so nothing above it needs reading again; the walk's
// listing of the leaf is the one its sweep deletes from.
#include <memory>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/names.h"
#include "host/disk.h"
#include "tester/activity_log.h"
#include "tester/fossil.h"
#include "tester/kinds.h"
#include "tester/screens.h"
#include "tester/stages.h"
#include "tester/status_marks.h"

namespace vok {

namespace {

constexpr std::string_view kInnerDir = "inttemp.$$$";

bool is_dot_entry(const host::NameList::Ref& e) {
  return e.name == "." || e.name == "..";
}

host::NameList list_here(host::Disk& disk) {
  host::NameList entries;
  disk.list_here(&entries);
  return entries;
}

std::string current_dir(host::Disk& disk) {
  std::string dir;
  disk.get_cwd(&dir);
  return dir;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '\\') p += '\\';
  p += name;
  return p;
}

Outcome change_dir(host::Disk& disk, std::string_view dir) {
  if (uint16_t err = disk.chdir(dir)) return Outcome::io_error(err);
  return Outcome::go_on();
}

// The sweeps of one run, with what the last walk learnt.
class Sweeps {
 public:
  explicit Sweeps(RunState& run) : run_(run), disk_(*run.disk) {}
  Outcome scan();

 private:
  Outcome sweep();
  void find_last_leaf(std::string_view directory);
  // `left`, when given: the entries it leaves, in listing order. `listed`:
  // a listing of the current directory, when one is at hand.
  Outcome delete_unrecognised(host::NameList* left = nullptr,
                              const host::NameList* listed = nullptr);
  Outcome test_found_archives();
  Outcome handle_inner_subdirectory(const host::NameList::Ref& e);
  Outcome test_found_archive(const std::string& name);

  RunState& run_;
  host::Disk& disk_;
  std::string last_leaf_;  // full DOS name of the last leaf directory, set by each walk
  // The last walk: from the workspace down to the last leaf, each level's
  // full name and the subdirectories it holds that are not yet removed, in
  // listing order. The last of them is the one the walk went down.
  struct Level {
    std::string dir;
    std::vector<std::string> subdirs;
  };
  std::vector<Level> walk_;
  std::string walked_from_;  // the directory the walk was started with
  // The whole listing of walk_'s last level, when this walk read it: the
  // leaf's, for its sweep to start from.
  host::NameList leaf_listing_;
  bool leaf_listed_ = false;
  void push_level();
};

// A directory met inside an inner directory: its files are handled where they
// lie, then it goes. It must go: a leftover would stop its leaf's removal.
Outcome Sweeps::handle_inner_subdirectory(const host::NameList::Ref& e) {
  if (uint16_t err = disk_.enter(e.name)) return Outcome::io_error(err);
  VOK_GO_ON(delete_unrecognised());
  VOK_GO_ON(test_found_archives());
  VOK_GO_ON(change_dir(disk_, ".."));
  if (uint16_t err = disk_.rmdir(e.name)) return Outcome::io_error(err);
  return Outcome::go_on();
}

Outcome Sweeps::test_found_archive(const std::string& name) {
  const std::string named = shown(name);
  log_line("   " + name + " was found Internally and is being tested");
  if (ansi_caller())
    send_remote(activity_found(named));
  else
    send_remote(named + " was found internally and is being tested.\n\r");
  con_color(kColorFound);
  con_line(named + " was found internally");
  con_color(kColorStage);

  strip_comment(run_, name);
  VOK_GO_ON(crc_test(run_, Subject{name, false}));
  if (uint16_t err = disk_.mkdir(kInnerDir)) return Outcome::io_error(err);
  VOK_GO_ON(change_dir(disk_, kInnerDir));
  VOK_GO_ON(expand_archive(run_, Subject{"..\\" + name, false}));
  VOK_GO_ON(run_virus_scan(run_, run_.workspace_path));
  if (ansi_caller()) send_remote(status_mark(kImbeddedRow[1], MarkKind::kPassed));

  VOK_GO_ON(delete_unrecognised());
  VOK_GO_ON(test_found_archives());

  const std::string inner = current_dir(disk_);
  if (ansi_caller()) send_remote(status_mark(kClearingRow[1], MarkKind::kWorking));
  if (inner != run_.workspace_path) {
    VOK_GO_ON(change_dir(disk_, ".."));
    disk_.rmdir(inner);  // a leftover is met again by the leaf's removal
  }
  if (ansi_caller()) send_remote(status_mark(kClearingRow[1], MarkKind::kPassed));
  return Outcome::go_on();
}

Outcome Sweeps::sweep() {
  run_.imbedded_pass = 1;
  const std::string remembered = current_dir(disk_);
  find_last_leaf(run_.workspace_path);
  // What the walk read of the leaf, and what the deletion left, are what a
  // fresh listing would show: nothing else writes here in between.
  host::NameList left;
  VOK_GO_ON(delete_unrecognised(&left, leaf_listed_ ? &leaf_listing_ : nullptr));
  const std::string leaf = last_leaf_;
  // Back where it was after each entry: one move back for the two directory
  // entries, which test nothing.
  bool tested = false;
  for (const host::NameList::Ref e : left) {
    if (is_dot_entry(e)) continue;
    VOK_GO_ON(change_dir(disk_, leaf));
    VOK_GO_ON(test_found_archives());
    VOK_GO_ON(change_dir(disk_, remembered));
    tested = true;
  }
  if (!tested && !left.empty()) VOK_GO_ON(change_dir(disk_, remembered));
  return Outcome::go_on();
}

Outcome Sweeps::scan() {
  for (;;) {
    disk_.chdir(run_.workspace_path);
    // Nothing besides "." and ".."? While the last walk still holds a
    // directory of the workspace not yet removed, it is there: no need to look.
    const bool holds_dir = walk_.size() > 1 || (walk_.size() == 1 && !walk_[0].subdirs.empty());
    if (!holds_dir && disk_.count_here(3) < 3) return Outcome::go_on();
    VOK_GO_ON(sweep());
    if (last_leaf_ != run_.workspace_path) {
      // The sweep ends where it began; only a current directory has to be left.
      if (current_dir(disk_) == last_leaf_) VOK_GO_ON(change_dir(disk_, ".."));
      if (uint16_t err = disk_.rmdir(last_leaf_)) return Outcome::io_error(err);
    }
    if (walk_.size() > 1 && walk_.back().dir == last_leaf_) {
      walk_.pop_back();
      walk_.back().subdirs.pop_back();
    } else {
      // The workspace was its own leaf, and what its sweep left there (an
      // inner directory that would not go) is met by a fresh walk.
      walk_.clear();
    }
  }
}

// The current directory as the walk's next level, from one listing.
void Sweeps::push_level() {
  disk_.list_here(&leaf_listing_);
  std::vector<std::string> subdirs;
  for (const host::NameList::Ref e : leaf_listing_)
    if (e.directory && !is_dot_entry(e)) subdirs.emplace_back(e.name);
  walk_.push_back({current_dir(disk_), std::move(subdirs)});
  leaf_listed_ = true;
}

void Sweeps::find_last_leaf(std::string_view directory) {
  leaf_listed_ = false;
  if (walk_.empty() || walked_from_ != directory) {
    walk_.clear();
    walked_from_ = directory;
    disk_.chdir(directory);
    push_level();
  }
  // Down the last subdirectory of every level, as the depth-first walk of the
  // whole tree would end. A directory that will not be entered is passed by;
  // its parent then cannot be removed, which ends the scan.
  while (!walk_.back().subdirs.empty()) {
    Level& here = walk_.back();
    const std::string sub = join(here.dir, here.subdirs.back());
    if (disk_.enter(sub) != 0) {
      here.subdirs.pop_back();
      continue;
    }
    push_level();
  }
  disk_.chdir(walk_.back().dir);
  last_leaf_ = current_dir(disk_);
}

Outcome Sweeps::delete_unrecognised(host::NameList* left, const host::NameList* listed) {
  host::NameList read;
  if (listed == nullptr) disk_.list_here(&read);
  const host::NameList& entries = listed != nullptr ? *listed : read;
  for (size_t i = 0; i < entries.size(); ++i) {
    const host::NameList::Ref e = entries[i];
    if (is_dot_entry(e) || e.directory) {
      if (left != nullptr) left->push_back(e.name, e.directory, entries.host_name(i));
      continue;
    }
    // Recognition clears the attributes to archive alone and opens the file,
    // ending the run with an I/O error where that open fails: the clearing
    // and the open-and-close before it need not be done twice. A file that
    // goes at once is cleared only as far as its delete needs.
    bool testable = false;
    std::unique_ptr<host::LookedFile> f;
    VOK_GO_ON(recognise_kind(run_, e.name, &testable, &f, e.regular));
    // An archive no configured tool can test would otherwise go unseen
    // inside, where the scanner cannot read its kind.
    const bool scanned_first = run_.kind != "non" && run_.kind != "gif" && run_.kind != "td0";
    if (f && (testable || scanned_first)) f->clear();
    if (!testable) {
      if (scanned_first) {
        f.reset();
        VOK_GO_ON(scan_untested_archive(run_, e.name));
        if (uint16_t err = disk_.remove(e.name)) return Outcome::io_error(err);
      } else if (uint16_t err = f ? disk_.remove_looked(e.name, *f) : disk_.remove(e.name)) {
        return Outcome::io_error(err);
      }
    } else if (left != nullptr) {
      left->push_back(e.name, false, entries.host_name(i), e.regular);
    }
  }
  return Outcome::go_on();
}

Outcome Sweeps::test_found_archives() {
  for (const host::NameList::Ref e : list_here(disk_)) {
    if (e.directory && !is_dot_entry(e)) {
      VOK_GO_ON(handle_inner_subdirectory(e));
    } else if (!is_dot_entry(e)) {
      bool testable = false;
      VOK_GO_ON(recognise_kind(run_, e.name, &testable, nullptr, e.regular));
      if (testable) VOK_GO_ON(test_found_archive(std::string(e.name)));
    }
    if (ansi_caller()) send_remote(kActivityFinishedEntry);
  }
  return Outcome::go_on();
}

}  // namespace

Outcome scan_imbedded(RunState& run) {
  VOK_GO_ON(Sweeps(run).scan());
  // Nothing failed, yet not all of it was scanned.
  if (run.unscanned) return fail_expansion(run);
  return Outcome::go_on();
}

}  // namespace vok
