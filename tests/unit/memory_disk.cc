#include "memory_disk.h"

#include <algorithm>
#include <cctype>

namespace host::testing {

namespace {

constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidDrive = 15;
constexpr uint16_t kCurrentDirectory = 16;
constexpr uint16_t kNoMoreFiles = 18;

bool admitted(uint8_t attr, uint8_t mask) {
  const uint8_t special = attr & (kAttrHidden | kAttrSystem | kAttrDirectory | kAttrVolume);
  return (special & ~mask) == 0;
}

class MemoryFile final : public DiskFile {
 public:
  MemoryFile(std::shared_ptr<std::string> bytes, uint16_t read_fault, std::string path,
             std::vector<std::string>* reads)
      : bytes_(std::move(bytes)),
        size_(static_cast<int64_t>(bytes_->size())),
        read_fault_(read_fault),
        path_(std::move(path)),
        reads_(reads) {}
  uint16_t size(int64_t* out) override {
    *out = size_;
    return 0;
  }
  uint16_t read_at(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    reads_->push_back(path_ + " at " + std::to_string(offset) + ", " + std::to_string(n));
    if (read_fault_) return read_fault_;
    if (offset < 0 || offset >= static_cast<int64_t>(bytes_->size())) return 0;
    *got = std::min(n, bytes_->size() - static_cast<size_t>(offset));
    std::copy_n(bytes_->data() + offset, *got, static_cast<char*>(buf));
    return 0;
  }

 private:
  std::shared_ptr<std::string> bytes_;
  int64_t size_;
  uint16_t read_fault_;
  std::string path_;
  std::vector<std::string>* reads_;
};

}  // namespace

MemoryDisk::MemoryDisk(std::string_view drives) {
  for (char d : drives) {
    const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
    roots_[l] = std::make_unique<Node>();
    roots_[l]->dir = true;
    cwd_[l] = {};
  }
  if (!drives.empty()) current_ = static_cast<char>(std::toupper(drives[0]));
}

std::string MemoryDisk::key(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

bool MemoryDisk::parse(std::string_view path, Where* w) const {
  *w = Where{};
  w->drive = current_;
  if (path.size() >= 2 && path[1] == ':') {
    w->drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    path.remove_prefix(2);
  }
  if (!roots_.count(w->drive)) return false;
  const bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  if (!absolute) w->comps = cwd_.at(w->drive);
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(at, end - at);
    if (c == "..") {
      if (!w->comps.empty()) w->comps.pop_back();
    } else if (!c.empty() && c != ".") {
      w->comps.emplace_back(c);
    }
    at = end + 1;
  }
  return true;
}

MemoryDisk::Node* MemoryDisk::node_at(const Where& w) const {
  Node* n = roots_.at(w.drive).get();
  for (const std::string& c : w.comps) {
    if (!n->dir) return nullptr;
    auto it = n->kids.find(key(c));
    if (it == n->kids.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

MemoryDisk::Node* MemoryDisk::parent_of(const Where& w) const {
  if (w.comps.empty()) return nullptr;
  Where up = w;
  up.comps.pop_back();
  Node* p = node_at(up);
  return p != nullptr && p->dir ? p : nullptr;
}

std::string MemoryDisk::full(const Where& w) const {
  std::string out = {w.drive, ':'};
  if (w.comps.empty()) out += '\\';
  for (const std::string& c : w.comps) out += "\\" + key(c);
  return out;
}

uint16_t MemoryDisk::fault(std::string_view op, const Where& w) const {
  auto it = faults_.find(std::string(op) + " " + full(w));
  return it == faults_.end() ? 0 : it->second;
}

std::vector<std::string> MemoryDisk::cwd_of(char drive) const {
  return cwd_.at(drive);
}

MemoryDisk::Node* MemoryDisk::make_dirs(const Where& w) {
  Node* n = roots_.at(w.drive).get();
  for (const std::string& c : w.comps) {
    std::unique_ptr<Node>& kid = n->kids[key(c)];
    if (!kid) {
      kid = std::make_unique<Node>();
      kid->name = c;
      kid->dir = true;
    }
    n = kid.get();
  }
  return n;
}

void MemoryDisk::add_dir(std::string_view path, uint8_t attr, DosDate date) {
  Where w;
  if (!parse(path, &w)) return;
  Node* n = make_dirs(w);
  n->attr = attr & ~kAttrDirectory;
  n->date = date;
}

void MemoryDisk::add_file(std::string_view path, std::string bytes, uint8_t attr, DosDate date) {
  Where w;
  if (!parse(path, &w) || w.comps.empty()) return;
  const std::string leaf = w.comps.back();
  Where dir = w;
  dir.comps.pop_back();
  Node* parent = make_dirs(dir);
  auto n = std::make_unique<Node>();
  n->name = leaf;
  n->attr = attr & ~kAttrDirectory;
  *n->bytes = std::move(bytes);
  n->date = date;
  parent->kids[key(leaf)] = std::move(n);
}

void MemoryDisk::add_special(std::string_view path) {
  add_file(path, "");
  Where w;
  if (parse(path, &w)) node_at(w)->special = true;
}

void MemoryDisk::remove_node(std::string_view path) {
  Where w;
  if (parse(path, &w) && parent_of(w) != nullptr) parent_of(w)->kids.erase(key(w.comps.back()));
}

bool MemoryDisk::exists(std::string_view path) const {
  Where w;
  return parse(path, &w) && node_at(w) != nullptr;
}

std::vector<std::string> MemoryDisk::tree(std::string_view dir) const {
  std::vector<std::string> out;
  Where w;
  if (!parse(dir, &w)) return out;
  const Node* n = node_at(w);
  if (n == nullptr) return out;
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& d,
                                                                  const std::string& at) {
    for (const auto& [k, kid] : d.kids) {
      const std::string p = (at.back() == '\\' ? at : at + "\\") + k;
      out.push_back(kid->dir ? p + "\\" : p);
      if (kid->dir) walk(*kid, p);
    }
  };
  walk(*n, full(w));
  return out;
}

void MemoryDisk::fail(std::string_view op, std::string_view path, uint16_t err) {
  Where w;
  if (parse(path, &w)) faults_[std::string(op) + " " + full(w)] = err;
}

uint16_t MemoryDisk::get_cwd(std::string* dos_path) {
  Where w;
  w.drive = current_;
  w.comps = cwd_.at(current_);
  *dos_path = full(w);
  return 0;
}

uint16_t MemoryDisk::chdir(std::string_view path) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (uint16_t f = fault("chdir", w)) return f;
  const Node* n = node_at(w);
  if (n == nullptr || !n->dir) return kPathNotFound;
  std::vector<std::string> keys;
  for (const std::string& c : w.comps) keys.push_back(key(c));
  cwd_[w.drive] = keys;
  current_ = w.drive;
  return 0;
}

uint16_t MemoryDisk::mkdir(std::string_view path) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (uint16_t f = fault("mkdir", w)) return f;
  Node* p = parent_of(w);
  if (p == nullptr) return w.comps.empty() ? kAccessDenied : kPathNotFound;
  if (p->kids.count(key(w.comps.back()))) return kAccessDenied;
  auto n = std::make_unique<Node>();
  n->name = w.comps.back();
  n->dir = true;
  p->kids[key(n->name)] = std::move(n);
  note("mkdir " + full(w));
  return 0;
}

uint16_t MemoryDisk::rmdir(std::string_view path) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  const Node* n = node_at(w);
  if (n == nullptr || !n->dir) return kPathNotFound;
  std::vector<std::string> keys;
  for (const std::string& c : w.comps) keys.push_back(key(c));
  for (const auto& [drive, cwd] : cwd_)
    if (drive == w.drive && cwd == keys) return kCurrentDirectory;
  if (w.comps.empty() || !n->kids.empty()) return kAccessDenied;
  if (uint16_t f = fault("rmdir", w)) return f;
  parent_of(w)->kids.erase(key(w.comps.back()));
  note("rmdir " + full(w));
  return 0;
}

uint16_t MemoryDisk::remove(std::string_view path) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  const Node* n = node_at(w);
  if (parent_of(w) == nullptr) return kPathNotFound;
  if (n == nullptr) return kFileNotFound;
  if (n->dir || (n->attr & kAttrReadOnly)) return kAccessDenied;
  if (uint16_t f = fault("remove", w)) return f;
  parent_of(w)->kids.erase(key(w.comps.back()));
  note("remove " + full(w));
  return 0;
}

uint16_t MemoryDisk::rename(std::string_view from, std::string_view to) {
  Where a, b;
  if (!parse(from, &a) || !parse(to, &b)) return kInvalidDrive;
  Node* pa = parent_of(a);
  if (pa == nullptr) return a.comps.empty() ? kAccessDenied : kPathNotFound;
  if (node_at(a) == nullptr) return kFileNotFound;
  Node* pb = parent_of(b);
  if (pb == nullptr) return b.comps.empty() ? kAccessDenied : kPathNotFound;
  const bool same = key(full(a)) == key(full(b));
  if (!same && node_at(b) != nullptr) return kAccessDenied;  // DOS never replaces
  if (uint16_t f = fault("rename", a)) return f;
  std::unique_ptr<Node> n = std::move(pa->kids[key(a.comps.back())]);
  pa->kids.erase(key(a.comps.back()));
  n->name = b.comps.back();
  pb->kids[key(n->name)] = std::move(n);
  note("rename " + full(a) + " -> " + full(b));
  return 0;
}

uint16_t MemoryDisk::get_attr(std::string_view path, uint8_t* attr) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (!w.comps.empty() && parent_of(w) == nullptr) return kPathNotFound;
  const Node* n = node_at(w);
  if (n == nullptr) return kFileNotFound;
  *attr = attr_of(*n);
  return 0;
}

uint16_t MemoryDisk::set_attr(std::string_view path, uint8_t attr) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (!w.comps.empty() && parent_of(w) == nullptr) return kPathNotFound;
  Node* n = node_at(w);
  if (n == nullptr) return kFileNotFound;
  if (uint16_t f = fault("set_attr", w)) return f;
  if (attr & kAttrVolume) return kAccessDenied;
  if (!n->dir && (attr & kAttrDirectory)) return kAccessDenied;
  if (n->special) return 0;  // nothing is stored on a link or device
  const uint8_t want = attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  if (want == n->attr) return 0;  // nothing to write
  n->attr = want;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", want);
  note("set_attr " + full(w) + " " + hex);
  return 0;
}

uint16_t MemoryDisk::open(std::string_view path, DosFile::Mode mode,
                          std::unique_ptr<DiskFile>* out) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (parent_of(w) == nullptr) return w.comps.empty() ? kAccessDenied : kPathNotFound;
  if (uint16_t f = fault("open", w)) return f;
  Node* n = node_at(w);
  if (n == nullptr && mode != DosFile::kCreate) return kFileNotFound;
  if (n != nullptr && n->dir) return kAccessDenied;
  if (n != nullptr && mode != DosFile::kRead && (n->attr & kAttrReadOnly)) return kAccessDenied;
  if (n == nullptr) {
    add_file(full(w), "");
    n = node_at(w);
    note("create " + full(w));
  } else if (mode == DosFile::kCreate) {
    *n->bytes = std::string();
  }
  opened_.push_back(full(w));
  *out = std::make_unique<MemoryFile>(n->bytes, fault("read", w), full(w), &reads_);
  return 0;
}

uint16_t MemoryDisk::enter(std::string_view path) {
  set_attr(path, kAttrDirectory);
  return chdir(path);
}

namespace {

// What open_look hands back: reading as open's handle does, the clearing
// done through the disk by path, so it shows among the changes.
class MemoryLookedFile final : public LookedFile {
 public:
  MemoryLookedFile(std::unique_ptr<DiskFile> f, Disk* disk, std::string path)
      : f_(std::move(f)), disk_(disk), path_(std::move(path)) {}
  uint16_t size(int64_t* out) override { return f_->size(out); }
  uint16_t read_at(int64_t offset, void* buf, size_t n, size_t* got) override {
    return f_->read_at(offset, buf, n, got);
  }
  uint8_t clear() override {
    if (!cleared_) {
      disk_->set_attr(path_, kAttrArchive);
      if (disk_->get_attr(path_, &attr_) != 0) attr_ = kAttrArchive;
      cleared_ = true;
    }
    return attr_;
  }
  bool cleared() const { return cleared_; }
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<DiskFile> f_;
  Disk* disk_;
  std::string path_;
  bool cleared_ = false;
  uint8_t attr_ = kAttrArchive;
};

}  // namespace

void MemoryDisk::before_open(std::string_view path, std::function<void()> change) {
  Where w;
  if (parse(path, &w)) before_open_[full(w)] = std::move(change);
}

uint16_t MemoryDisk::open_look(std::string_view path, bool /*listed_regular*/,
                               std::unique_ptr<LookedFile>* out) {
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  if (auto it = before_open_.find(full(w)); it != before_open_.end()) {
    std::function<void()> change = std::move(it->second);
    before_open_.erase(it);
    change();
  }
  std::unique_ptr<DiskFile> f;
  if (uint16_t err = open(path, DosFile::kRead, &f)) {
    set_attr(path, kAttrArchive);  // cleared first, its refusal ignored
    return err;
  }
  *out = std::make_unique<MemoryLookedFile>(std::move(f), this, full(w));
  return 0;
}

uint16_t MemoryDisk::remove_looked(std::string_view path, LookedFile& f) {
  auto& looked = static_cast<MemoryLookedFile&>(f);
  Where w;
  if (!parse(path, &w)) return kInvalidDrive;
  uint8_t attr = kAttrArchive;
  if (looked.cleared()) {
    attr = looked.clear();
  } else if (Node* n = node_at(w); n != nullptr && !n->dir && (n->attr & kAttrReadOnly)) {
    // Read-only alone is cleared: the rest goes with the file.
    if (set_attr(path, n->attr & ~kAttrReadOnly) != 0) attr |= kAttrReadOnly;
  }
  // The tree in memory is looked at for nothing: the rule is remove's, the
  // attributes the clearing left decide.
  uint16_t err = kAccessDenied;
  if (!(attr & (kAttrReadOnly | kAttrDirectory))) {
    const Node* n = node_at(w);
    if (parent_of(w) == nullptr)
      err = kPathNotFound;
    else if (n == nullptr)
      err = kFileNotFound;
    else if (n->dir)
      err = kAccessDenied;
    else
      err = fault("remove", w);
    if (err == 0) {
      parent_of(w)->kids.erase(key(w.comps.back()));
      note("remove " + full(w));
      return 0;
    }
  }
  looked.clear();  // it stays: cleared in full
  return err;
}

uint16_t MemoryDisk::find(std::string_view pattern, uint8_t mask,
                          const std::function<bool(const DirEntry&)>& take) {
  Where w;
  if (!parse(pattern, &w)) return kInvalidDrive;
  if (w.comps.empty()) return kNoMoreFiles;
  const std::string leaf = w.comps.back();
  w.comps.pop_back();
  const Node* dir = node_at(w);
  if (dir == nullptr || !dir->dir) return kPathNotFound;
  // The names when the search starts; each entry is read as it is reached.
  std::vector<std::string> names;
  if ((mask & kAttrDirectory) && !w.comps.empty())
    for (const char* dot : {".", ".."})
      if (dos_wildcard_match(leaf, dot)) names.emplace_back(dot);
  for (const auto& [k, kid] : dir->kids)
    if (dos_wildcard_match(leaf, kid->name)) names.push_back(k);
  if (names.empty()) return kNoMoreFiles;
  bool any = false;
  for (const std::string& name : names) {
    DirEntry e;
    if (name == "." || name == "..") {
      e.name = name;
      e.attr = kAttrDirectory;
    } else {
      const Node* d = node_at(w);
      if (d == nullptr) break;
      auto it = d->kids.find(name);
      if (it == d->kids.end()) continue;
      const Node& n = *it->second;
      e.name = n.name;
      e.attr = attr_of(n);
      e.size = n.dir ? 0 : static_cast<int64_t>(n.bytes->size());
      e.date = n.date;
    }
    if (!admitted(e.attr, mask)) continue;
    any = true;
    if (!take(e)) break;
  }
  return any ? 0 : kNoMoreFiles;
}

uint16_t MemoryDisk::list_here(NameList* out) {
  out->clear();
  Where w;
  w.drive = current_;
  w.comps = cwd_.at(current_);
  const Node* dir = node_at(w);
  if (dir == nullptr) return kPathNotFound;
  if (!w.comps.empty()) {
    out->push_back(".", true);
    out->push_back("..", true);
  }
  for (const auto& [k, kid] : dir->kids)
    out->push_back(kid->name, kid->dir, {}, !kid->dir && !kid->special);
  return out->empty() ? kNoMoreFiles : 0;
}

size_t MemoryDisk::count_here(size_t at_most) {
  NameList all;
  list_here(&all);
  return std::min(all.size(), at_most);
}

uint16_t MemoryDisk::delete_files_here(std::vector<NameEntry>* subdirs) {
  subdirs->clear();
  NameList listed;
  if (uint16_t err = list_here(&listed); err != 0 && err != kNoMoreFiles) return err;
  for (const NameEntry& e : listed.entries()) {
    if (e.name == "." || e.name == "..") continue;
    if (e.directory) {
      subdirs->push_back(e);
      continue;
    }
    Where w;
    parse(e.name, &w);
    if (fault("remove", w)) continue;
    parent_of(w)->kids.erase(key(e.name));
    note("remove " + full(w));
  }
  return 0;
}

uint16_t MemoryDisk::wildcard_delete(std::string_view pattern) {
  std::vector<std::string> gone;
  find(pattern, 0, [&](const DirEntry& e) {
    if ((e.attr & (kAttrReadOnly | kAttrHidden | kAttrSystem)) == 0) gone.push_back(e.name);
    return true;
  });
  Where dir;
  parse(pattern, &dir);
  dir.comps.pop_back();
  int removed = 0;
  for (const std::string& name : gone) {
    Where w = dir;
    w.comps.push_back(name);
    if (fault("remove", w)) continue;
    parent_of(w)->kids.erase(key(name));
    note("remove " + full(w));
    ++removed;
  }
  return removed ? 0 : kFileNotFound;
}

}  // namespace host::testing
