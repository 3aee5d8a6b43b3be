// The stages of a test run, in the order the driver calls them. Each is given
// the run and returns its outcome (outcome.h): go on when the upload passed
// it; a failing stage says so, moves the upload where it goes, and returns
// how the run ends. No stage ends the process.
#pragma once
#include <string>
#include <string_view>

#include "tester/outcome.h"
#include "tester/run_state.h"

namespace vok {

// hack_list.cc
Outcome check_hack_list(RunState& run);
// comments.cc
void strip_comment(const RunState& run, std::string_view file);
void add_new_comment(const RunState& run, std::string_view file);
// crc_test.cc
Outcome crc_test(RunState& run, const Subject& file);
// configured_files.cc
void remove_configured_files(const RunState& run, std::string_view file);
Outcome add_configured_files(RunState& run, std::string_view file);
// workspace.cc
Outcome choose_workspace(RunState& run);
Outcome reject_no_space(const RunState& run);
// extraction.cc
Outcome expand_archive(RunState& run, const Subject& file);
// The end of an archive that cannot be extracted (or, by the scanner's
// word, cannot be unpacked whole to scan): moved as ".VOK".
Outcome fail_expansion(const RunState& run);
// date_limit.cc
Outcome check_date_limit(const RunState& run);
// virus_scan.cc
Outcome run_virus_scan(RunState& run, std::string_view path);
Outcome fail_virus_scan(const RunState& run);
Outcome scan_only(const RunState& run);
// An inner archive of a kind the board has no tool for, scanned alone before
// it is deleted; a finding fails the upload.
Outcome scan_untested_archive(const RunState& run, std::string_view file);
// The scanner's command tail for a workspace (tree) or a single file.
std::string scan_args(std::string_view target, bool tree);
// imbedded_scan.cc
Outcome scan_imbedded(RunState& run);
// wipe.cc
// Empties the tree and removes its top, every error ignored; the current
// directory ends where it was, or in the tree's parent when it lay inside.
void wipe_tree(std::string_view directory, bool report, unsigned char mask,
               host::Disk& disk = host::host_disk());
void clear_workspace(const RunState& run);
// rejection.cc
void reject_upload(const RunState& run, std::string_view new_ext);

}  // namespace vok
