// The host's drives behind the Disk interface: each call is the DOS function
// of the same name, so a stage costs here what it cost calling them itself.
#include "host/disk.h"

namespace host {

namespace {

// One DosFile behind both kinds of handle: open() for plain access, open_look() for a look that
// clear() or remove() should follow. Destroying it closes the descriptor but clears nothing, so a
// look dropped without either may leave the attributes as they were.
class HostFile final : public LookedFile {
 public:
  uint16_t open(std::string_view path, DosFile::Mode mode) { return f_.open(path, mode); }
  uint16_t open_look(std::string_view path, bool listed_regular) {
    return f_.open_look(path, listed_regular);
  }
  // The path must name the file this handle looked at: attributes are changed through the
  // descriptor, but the delete goes by name.
  uint16_t remove(std::string_view path) { return f_.delete_looked(path); }
  uint16_t size(int64_t* out) override { return f_.size(out); }
  uint16_t read_at(int64_t offset, void* buf, size_t n, size_t* got) override {
    return f_.read_at(offset, buf, n, got);
  }
  uint8_t clear() override { return f_.clear_looked(); }

 private:
  DosFile f_;
};

// Keeps no state of its own: the current drive and directories live in dos_fs.cc, so a chdir here
// also moves code that calls the DOS functions directly.
class HostDisk final : public Disk {
 public:
  uint16_t get_cwd(std::string* dos_path) override { return dos_get_cwd(0, dos_path); }
  uint16_t chdir(std::string_view path) override { return dos_chdir(path); }
  uint16_t enter(std::string_view path) override { return dos_enter(path); }
  uint16_t mkdir(std::string_view path) override { return dos_mkdir(path); }
  uint16_t rmdir(std::string_view path) override { return dos_rmdir(path); }
  uint16_t remove(std::string_view path) override { return dos_delete(path); }
  uint16_t rename(std::string_view from, std::string_view to) override {
    return dos_rename(from, to);
  }
  uint16_t get_attr(std::string_view path, uint8_t* attr) override {
    return dos_get_attr(path, attr);
  }
  uint16_t set_attr(std::string_view path, uint8_t attr) override {
    return dos_set_attr(path, attr);
  }
  uint16_t open(std::string_view path, DosFile::Mode mode,
                std::unique_ptr<DiskFile>* out) override {
    auto f = std::make_unique<HostFile>();
    // On failure *out is left as it was, and the unused HostFile goes with the scope.
    if (uint16_t err = f->open(path, mode)) return err;
    *out = std::move(f);
    return 0;
  }
  uint16_t open_look(std::string_view path, bool listed_regular,
                     std::unique_ptr<LookedFile>* out) override {
    auto f = std::make_unique<HostFile>();
    if (uint16_t err = f->open_look(path, listed_regular)) return err;
    *out = std::move(f);
    return 0;
  }
  // Every LookedFile of this disk is a HostFile.
  uint16_t remove_looked(std::string_view path, LookedFile& f) override {
    // The cast is unchecked: passing a LookedFile of another Disk would be undefined behaviour.
    return static_cast<HostFile&>(f).remove(path);
  }
  uint16_t find(std::string_view pattern, uint8_t mask,
                const std::function<bool(const DirEntry&)>& take) override {
    // The finder holds the names and its own directory handle, so take may delete entries or
    // change directory during the search; a name gone by its turn is skipped.
    DosFinder finder;
    DirEntry e;
    uint16_t err = finder.first(pattern, mask, &e);
    for (uint16_t r = err; r == 0 && take(e); r = finder.next(&e)) {
    }
    // The first search alone decides the result. With two matches and a willing take, r runs 0, 0,
    // 18 and 0 is returned; with none, err is 18 and take is never called.
    return err;
  }
  uint16_t list_here(NameList* out) override { return dos_list_here(out); }
  size_t count_here(size_t at_most) override { return dos_count_here(at_most); }
  uint16_t delete_files_here(std::vector<NameEntry>* subdirs) override {
    return dos_delete_files(subdirs);
  }
  // Answers 2 where find() answers 18 for no match, and also 2 when names matched but none could
  // be deleted.
  uint16_t wildcard_delete(std::string_view pattern) override {
    return dos_wildcard_delete(pattern);
  }
};

}  // namespace

Disk& host_disk() {
  static HostDisk disk;
  return disk;
}

}  // namespace host
