// One workspace per run. Testers started at once on one drive map all name
// their workspace "X:\VOKTEMP.$$$"; behind that DOS name each run gets its own
// host directory, "VOKTEMP.$$$.<tag>" in the drive's root. The tag travels in
// VOK_WORKSPACE_TAG, so the tools a run starts resolve the same DOS name to
// the same directory. A run holds a lock on its directory for its whole life;
// a later run wipes only directories whose run is gone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/drives.h"

namespace host {

inline constexpr std::string_view kWorkspaceName = "VOKTEMP.$$$";
inline constexpr const char* kWorkspaceTagVar = "VOK_WORKSPACE_TAG";

// Forgets any tag this process inherited, and the run account with it:
// "X:\VOKTEMP.$$$" is then the plain name again, for this process and the
// children it starts.
void workspace_untag();
// Gives this process and its children a fresh tag, "<pid>-<random hex>", and
// a fresh run account (host/run_account.h) for its extractions.
void workspace_tag();
// The tag in force ("" when none).
const std::string& workspace_tag_value();

// Locks this run's directory (a DOS path) until the process ends. Children do
// not inherit the lock.
uint16_t workspace_hold(std::string_view dos_path);

// Workspaces in the root of `drive` that no live run owns: the directories of
// runs that ended without clearing, and a plain "VOKTEMP.$$$" left by a run
// without a tag (only while this process has none itself). Each is locked
// while `wipe` gets its DOS path, so two sweeping runs never wipe one twice.
void workspace_sweep(char drive, const std::function<void(const std::string& dos_path)>& wipe);

// The roots as this run sees them (drives.h): "VOKTEMP.$$$" in any letter
// case leads to the tag's directory and is the DOS name it shows under; a
// plain "VOKTEMP.$$$" is hidden behind it. Without a tag, roots are as they are.
const RootView& workspace_view();

}  // namespace host
