// The kit's one program: it plays the DOS tool it was started as
// (argv[0] "UNZIP.EXE", "SCAN.EXE", ...), or the one named first when run as
// itself ("vokkit UNZIP.EXE -t X.ZIP").
#include <cstdlib>
#include <string>
#include <vector>

#include "host/dos_fs.h"
#include "kit/kit.h"
#include "kit/file_record.h"

int main(int argc, char** argv) {
  // Option variables would change what the tools do behind the switches given.
  for (const char* v : {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT", "ZIP", "ZIPOPT", "ARJ_SW"}) {
    unsetenv(v);
  }
  // Started off the drive map, the host layer moves to a drive root; the
  // tools still work where the kit was started.
  kit::remember_start_dir();
  host::dos_init();
  kit::install_signal_handlers();
  kit::FileRecord::keep_from_children();
  std::string role = kit::base_name(argc > 0 ? argv[0] : "");
  int first = 1;
  if (kit::arg_eq(role, "vokkit") && argc > 1) {
    role = argv[1];
    first = 2;
  }
  std::vector<std::string> args(argv + first, argv + argc);
  int rc = kit::kit_dispatch(role, args);
  if (kit::pending_signal()) kit::end_by_pending_signal();
  return rc;
}
