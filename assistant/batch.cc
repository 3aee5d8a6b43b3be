#include "assistant/batch.h"

#include <vector>

#include "assistant/settings.h"
#include "assistant/ui.h"
#include "common/files.h"
#include "common/runner.h"
#include "host/dos_fs.h"
#include "host/process.h"

namespace vok::term {

namespace {

std::string current_name;  // bare name of the file under test, as the search gave it
int file_count = 0;

std::string source_path() {
  return settings.SOURCEDIR + "\\" + current_name;
}

}  // namespace

bool present(const std::string& path) {
  uint8_t attr = 0;
  return host::dos_get_attr(path, &attr) == 0 && (attr & host::kAttrDirectory) == 0;
}

std::string count_line(std::string_view dir, int count) {
  return std::string(dir) + " contains " + std::to_string(count) +
         (count == 1 ? " file to be tested." : " files to be tested.");
}

std::string step_line(std::string_view name, int step, int count) {
  if (count > 1)
    return std::string(name) + " is " + std::to_string(step) + " of " + std::to_string(count) +
           " files to be tested.";
  return std::string(name) + " is the only file to be tested.";
}

std::string sort_target(std::string_view source, std::string_view destination) {
  size_t cut = source.find_last_of("\\:");
  std::string_view file = cut == std::string_view::npos ? source : source.substr(cut + 1);
  size_t dot = file.find('.');
  std::string_view name = file.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);
  std::string target(destination);
  target += '\\';
  if (name.size() > 8 || ext.size() > 4) {
    target += file;
  } else {
    target += name;
    target += ext;
  }
  return target;
}

int count_entries(std::string_view dir) {
  // Every attribute is admitted, so names alone answer.
  std::vector<std::string> names;
  host::dos_list_names(std::string(dir) + "\\*.*", host::kAttrAll, &names);
  return static_cast<int>(names.size());
}

void batch_run() {
  host::Console& c = con();
  show_heading(c);
  c.writeln("Beginning operation on all files in " + shown(settings.SOURCEDIR));
  file_count = count_entries(settings.SOURCEDIR) - 2;
  c.writeln(count_line(shown(settings.SOURCEDIR), file_count));
  pause_ms(2000);
  for (int step = 1; step <= file_count; ++step) {
    if (!test_next_file(step)) break;
  }
}

bool test_next_file(int step) {
  host::Console& c = con();
  std::vector<std::string> names;
  host::dos_list_names(settings.SOURCEDIR + "\\*.*", host::kAttrAll, &names, 3);
  // DOS would go on with whatever name it held last; with nothing left there
  // is nothing to test.
  if (names.size() < 3) return false;
  current_name = names[2];
  c.writeln(step_line(shown(current_name), step, file_count));

  const std::string source = source_path();
  c.flush();
  // The tester bounds each of its own children; a whole run may take many
  // times one child's limit, so it has none of its own.
  uint16_t code =
      run_program(settings.CONFIGURE, " " + for_command(source) + " 0", host::kNoTimeLimit);
  c.resync();
  if (code != 0) {
    if (!present(source)) {
      c.writeln("VOK Quorvex Failed the file and has already moved it");
      c.writeln("Check your VOKQUO.LOG for an explanation");
      pause_ms(2000);
    } else {
      sort_file(settings.FAILINGDIR);
    }
    return true;
  }
  // A pass for a file the tester moved away anyway (no room to test it, or
  // it would not unpack): sort_file says "has failed and moved", and no pass
  // line contradicts it.
  bool there = present(source);
  sort_file(settings.PASSINDIR);
  if (there) {
    c.writeln(shown(current_name) + " has passed testing by VOK Quorvex.");
    pause_ms(2000);
  }
  return true;
}

void sort_file(std::string_view destination) {
  host::Console& c = con();
  const std::string source = source_path();
  if (!present(source)) {
    c.writeln("VOK Quorvex has failed and moved " + shown(source));
    c.writeln("Please see your VOKQUO.LOG for an explanation.");
    pause_ms(2000);
    return;
  }
  place_file(source, current_name, destination, nullptr);
}

void place_file(const std::string& source, const std::string& name, std::string_view destination,
                Placement* out) {
  host::Console& c = con();
  const std::string target = sort_target(source, destination);
  char src_drive = source.empty() ? '\0' : source[0];
  char upper = src_drive >= 'a' && src_drive <= 'z' ? static_cast<char>(src_drive - 32) : src_drive;
  if (!destination.empty() && upper == destination[0]) {
    if (!file_exists(target)) {
      host::dos_rename(source, target);
      if (out) out->where = present(source) ? source : target;
    } else {
      host::dos_delete(source);  // the copy already there stays
      if (out) *out = {present(source) ? source : target, !present(source)};
    }
    return;
  }
  c.flush();
  run_shell("copy " + for_command(source) + " " + for_command(target) + ">nul");
  c.resync();
  if (!file_exists(target)) {
    const std::string root = std::string(1, src_drive) + ":\\" + name;
    host::dos_rename(source, root);
    if (out) out->where = present(source) ? source : root;
  } else {
    if (file_exists(source)) host::dos_delete(source);
    if (out) out->where = present(source) ? source : target;
  }
}

}  // namespace vok::term
