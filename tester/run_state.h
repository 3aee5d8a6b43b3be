// The state of one test run, made by the driver and handed to every stage.
// Fields start empty or 0; who sets them is noted. The caller's link keeps
// its own state (fossil.h).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "host/disk.h"

namespace vok {

struct RunState {
  std::vector<std::string> params;  // command-line parameters, after the host-path rewrite
  std::string upload_path;          // parameter 1, never changed
  int imbedded_pass = 0;            // 1 while archives found inside are tested
  std::string av_present;           // "NO", then "Y" once an AV mark was seen
  std::string workspace_path;       // "X:\VOKTEMP.$$$" once chosen
  std::string kind;                 // ArchiveKind of the file last recognised
  bool configured = false;          // the settings block was loaded as configured
  bool passed = false;              // the run ended as a pass (set by the driver)
  // Where the stages' own file calls go: the host's drives, or a fake in tests.
  host::Disk* disk = &host::host_disk();
  // A workspace scan found something the scanner could not unpack: the run
  // goes on, so that the sweep tests what it can, and then cannot pass.
  bool unscanned = false;
};

// What a stage works on: the upload itself, or an archive found inside it.
struct Subject {
  std::string path;  // as the tools are given it
  bool upload = false;
};

}  // namespace vok
