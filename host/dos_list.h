// Listings by name and entry type alone, for the walks that need nothing but
// names and directory bits: no stat, no attribute read per entry. Names and
// order are those of find-first (dos_fs.h); links are never followed and
// count as files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct NameEntry {
  std::string name;  // as DOS shows it
  bool directory = false;
  bool operator==(const NameEntry&) const = default;
};

// Every entry of the current directory, as find-first with "*.*" and every
// attribute would return them: "." and ".." first but at a drive root.
uint16_t dos_list_here(std::vector<NameEntry>* out);

// How many entries dos_list_here would return, counting no further than
// `at_most`: an emptiness test that stops at the first name.
size_t dos_count_here(size_t at_most);

// Removes every file of the current directory, whatever its attributes and
// without reading them (a link goes as a link), and lists the subdirectories
// that are left, in find-first order, without "." and "..". Failed removals
// are skipped: the wipe that calls this reports nothing.
uint16_t dos_delete_files(std::vector<NameEntry>* subdirs);

}  // namespace host
