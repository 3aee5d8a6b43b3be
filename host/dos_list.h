// Listings by name and entry type alone, for the walks that need nothing but
// names and directory bits: no stat, no attribute read per entry. Names and
// order are those of find-first (dos_fs.h); links are never followed and
// count as files. A listing also says which files the host listed as
// regular ones, so recognition can open those without looking first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

namespace host {

struct NameEntry {
  std::string name;  // as DOS shows it
  bool directory = false;
  bool operator==(const NameEntry&) const = default;
};

// A listing packed for size: the names in one buffer, and per entry one
// offset that also carries the directory bit. A directory of 100,000 names
// costs five bytes a name beyond the names themselves.
class NameList {
 public:
  struct Ref {
    std::string_view name;
    bool directory = false;
    bool regular = false;  // listed as a regular file: no link, FIFO or device
  };
  class Iterator {
   public:
    Iterator(const NameList* list, size_t i) : list_(list), i_(i) {}
    Ref operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const NameList* list_;
    size_t i_;
  };

  void clear();
  // `host_name`, when it differs from the shown name, is kept to order ties.
  // False when the buffer would pass what an offset holds (512 MiB of names).
  bool push_back(std::string_view name, bool directory, std::string_view host_name = {},
                 bool regular = false);
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  Ref operator[](size_t i) const {
    return {name_at(at_[i]), (at_[i] & kDir) != 0, (at_[i] & kRegular) != 0};
  }
  // The entry's name on the host: the shown one unless it was given apart.
  std::string_view host_name(size_t i) const { return host_name_at(at_[i]); }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, at_.size()}; }
  // Entries [from, size()) into find-first order: the shown names compared in
  // capitals, ties by the host names.
  void sort_find_first(size_t from);
  // The entries as a plain list, for small listings and tests.
  std::vector<NameEntry> entries() const;

 private:
  static constexpr uint32_t kDir = 0x80000000u;
  static constexpr uint32_t kHostName = 0x40000000u;  // the host name follows the shown one
  static constexpr uint32_t kRegular = 0x20000000u;
  static constexpr uint32_t kOffset = 0x1fffffffu;
  std::string_view name_at(uint32_t a) const { return names_.data() + (a & kOffset); }
  std::string_view host_name_at(uint32_t a) const;
  std::string names_;         // each name followed by a NUL
  std::vector<uint32_t> at_;  // offset of the name | kDir | kHostName | kRegular
};

// Every entry of the current directory, as find-first with "*.*" and every
// attribute would return them: "." and ".." first but at a drive root.
uint16_t dos_list_here(NameList* out);

// How many entries dos_list_here would return, counting no further than
// `at_most`: an emptiness test that stops at the first name.
size_t dos_count_here(size_t at_most);

// Removes every file of the current directory, whatever its attributes and
// without reading them (a link goes as a link), and lists the subdirectories
// that are left, in find-first order, without "." and "..". Failed removals
// are skipped: the wipe that calls this reports nothing.
uint16_t dos_delete_files(std::vector<NameEntry>* subdirs);

}  // namespace host
