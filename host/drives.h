// The drive map: VOK_DRIVE_C ... VOK_DRIVE_Z name the host directory that is
// each drive's root (read once; a root that is not a directory is no drive);
// VOK_FREE_x caps the free space reported for it. Each root is seen through
// one view (RootView below); the DOS file services (dos_fs.h) and the stages'
// drive interface (disk.h) stand on these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Host root of a drive letter (either case), or nothing when the drive does not exist.
std::optional<std::string> drive_root(char letter);

// Free bytes of a drive, DOS drive numbering (1 = A, 3 = C); -1 when the drive
// does not exist or cannot be read. 64-bit: no DOS 32-bit wrap.
int64_t disk_free(int drive_number);

// What the root of a drive shows: its host entries, seen through a view that
// may put one host directory behind a DOS name and hide what that name would
// otherwise meet. Path walks, listings and the DOS form of a host path meet a
// root through the view and nowhere else; below a root names are as they are.
class RootView {
 public:
  virtual ~RootView() = default;
  // The host name a DOS name given in a root leads to, changed in place.
  virtual void to_host(std::string* name) const = 0;
  // A host entry of a root that the view hides from listings.
  virtual bool hides(std::string_view host_name) const = 0;
  // The name a host entry of a root shows under.
  virtual std::string shown_as(const std::string& host_name) const = 0;
};

// The view every root is seen through: this run's workspace (workspace.h).
const RootView& root_view();

}  // namespace host
