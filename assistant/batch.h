// The batch run: VOKQUO over every file of SOURCEDIR, each file sorted into
// PASSINDIR or FAILINGDIR afterwards.
#pragma once
#include <string>
#include <string_view>

namespace vok::term {

void batch_run();
// One step: the third entry of SOURCEDIR, tested and sorted. False when
// SOURCEDIR no longer holds a third entry.
bool test_next_file(int step);
// Moves the current file from SOURCEDIR into `destination`.
void sort_file(std::string_view destination);

// A file still at `path`, whether or not it opens for writing: a read-only
// file is not one the tester moved away.
bool present(const std::string& path);

// Where place_file left a file: its path now (the source when it could not
// leave), and whether the tested copy was deleted because the destination
// already held that name (`where` is then the copy that stays).
struct Placement {
  std::string where;
  bool discarded = false;
};
// sort_file's moves for a file that is there, named `name` in SOURCEDIR,
// silently; *out (when given) says where it went.
void place_file(const std::string& source, const std::string& name, std::string_view destination,
                Placement* out);

// The count line: "<dir> contains <n> file(s) to be tested."
std::string count_line(std::string_view dir, int count);
// The step line: "<name> is <step> of <count> files..." or "... is the only file...".
std::string step_line(std::string_view name, int step, int count);
// Where sort_file puts a file: destination + "\" + name part (8) + extension
// part (4, the dot included) of the source, split as a DOS path. A host name
// that does not fit those parts keeps its whole name, so two long names
// cannot collide into one and cost a tested file.
std::string sort_target(std::string_view source, std::string_view destination);
// The entries of a directory search over dir + "\*.*" with every attribute;
// the directory's own "." and ".." count like any entry.
int count_entries(std::string_view dir);

}  // namespace vok::term
