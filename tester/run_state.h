// The run's program-wide flags. They start empty or 0; who sets them is noted.
#pragma once
#include <string>
#include <vector>

namespace vok {

struct RunState {
  std::vector<std::string> params;  // command-line parameters, after the host-path rewrite
  std::string upload_path;          // parameter 1, never changed
  std::string remote_state;         // "active" / "not" / empty (caller link)
  std::string ansi_ok;              // "y" once the caller's terminal answered
  int imbedded_pass = 0;            // 1 while archives found inside are tested
  std::string av_present;           // "NO", then "Y" once an AV mark was seen
  std::string workspace_path;       // "X:\VOKTEMP.$$$" once chosen
  std::string kind;                 // ArchiveKind of the file last recognised
  bool configured = false;          // the settings block was loaded as configured
  bool passed = false;              // the run ends as a pass (end_passed)
};

extern RunState run;

inline bool remote_active() { return run.remote_state == "active"; }
inline bool ansi_caller() { return run.ansi_ok == "y"; }

}  // namespace vok
