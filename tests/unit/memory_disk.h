// A Disk in memory for unit tests of the stages' file rules: drives with
// trees built in code, faults set on single paths, and every change kept in
// the order it was made. It answers as the host's drives do (host/disk.h),
// without the host's name forms: names are taken as given.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/disk.h"

namespace host::testing {

class MemoryDisk final : public Disk {
 public:
  // Drives that exist, each an empty root; the first is current.
  explicit MemoryDisk(std::string_view drives = "CD");

  // Building the tree; directories on the way are made.
  void add_dir(std::string_view path, uint8_t attr = 0, DosDate date = {});
  void add_file(std::string_view path, std::string bytes, uint8_t attr = kAttrArchive,
                DosDate date = {});
  // A link, FIFO or device: listed as no regular file, read as an empty
  // one, its attributes archive alone whatever is set.
  void add_special(std::string_view path);
  void remove_node(std::string_view path);
  bool exists(std::string_view path) const;
  // Everything below a directory, full paths in capitals, directories with a
  // trailing "\", in find-first order, depth first.
  std::vector<std::string> tree(std::string_view dir) const;

  // From now on the operation fails on that path with `err`: "remove",
  // "rmdir", "mkdir", "chdir", "rename" (the source), "open", "read",
  // "set_attr".
  void fail(std::string_view op, std::string_view path, uint16_t err);
  // Once, just before the next open of that path: what another program does
  // to the tree between a listing and the open.
  void before_open(std::string_view path, std::function<void()> change);
  // Every change made, in order: "remove C:\A\X.TXT", "rmdir C:\A",
  // "mkdir C:\A", "rename C:\A -> C:\B", "set_attr C:\A 20".
  const std::vector<std::string>& changes() const { return changes_; }
  // Every file opened, in order, by its full path in capitals, and every read
  // made through the handles: "PATH at OFFSET, N".
  const std::vector<std::string>& opened() const { return opened_; }
  const std::vector<std::string>& reads() const { return reads_; }

  uint16_t get_cwd(std::string* dos_path) override;
  uint16_t chdir(std::string_view path) override;
  uint16_t enter(std::string_view path) override;
  uint16_t mkdir(std::string_view path) override;
  uint16_t rmdir(std::string_view path) override;
  uint16_t remove(std::string_view path) override;
  uint16_t rename(std::string_view from, std::string_view to) override;
  uint16_t get_attr(std::string_view path, uint8_t* attr) override;
  uint16_t set_attr(std::string_view path, uint8_t attr) override;
  uint16_t open(std::string_view path, DosFile::Mode mode, std::unique_ptr<DiskFile>* out) override;
  uint16_t open_look(std::string_view path, bool listed_regular,
                     std::unique_ptr<LookedFile>* out) override;
  uint16_t remove_looked(std::string_view path, LookedFile& f) override;
  uint16_t find(std::string_view pattern, uint8_t mask,
                const std::function<bool(const DirEntry&)>& take) override;
  uint16_t list_here(NameList* out) override;
  size_t count_here(size_t at_most) override;
  uint16_t delete_files_here(std::vector<NameEntry>* subdirs) override;
  uint16_t wildcard_delete(std::string_view pattern) override;

 private:
  struct Node {
    std::string name;  // as created
    bool dir = false;
    bool special = false;
    uint8_t attr = 0;  // without the directory bit
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
    DosDate date;
    std::map<std::string, std::unique_ptr<Node>> kids;  // by name in capitals: find-first order
  };
  // A path taken apart: its drive and the components below the root.
  struct Where {
    char drive = 0;
    std::vector<std::string> comps;  // as given, "." and ".." resolved
  };
  bool parse(std::string_view path, Where* w) const;
  Node* node_at(const Where& w) const;
  Node* parent_of(const Where& w) const;
  Node* make_dirs(const Where& w);  // the directory, made with its parents where missing
  static std::string key(std::string_view name);
  std::string full(const Where& w) const;
  uint16_t fault(std::string_view op, const Where& w) const;
  void note(std::string text) { changes_.push_back(std::move(text)); }
  uint8_t attr_of(const Node& n) const { return n.dir ? (n.attr | kAttrDirectory) : n.attr; }
  std::vector<std::string> cwd_of(char drive) const;

  std::map<char, std::unique_ptr<Node>> roots_;
  std::map<char, std::vector<std::string>> cwd_;  // names in capitals below each root
  char current_ = 'C';
  std::map<std::string, uint16_t> faults_;  // "op FULLPATH" -> error
  std::map<std::string, std::function<void()>> before_open_;  // FULLPATH -> change
  std::vector<std::string> changes_;
  std::vector<std::string> opened_;
  std::vector<std::string> reads_;
};

}  // namespace host::testing
