// The stages of a test run, in the order the driver calls them. Each returns
// only when the upload passed it; a failing stage ends the process itself.
#pragma once
#include <string>
#include <string_view>

namespace vok {

// hack_list.cc
void check_hack_list();
// comments.cc
void strip_comment(std::string_view file);
void add_new_comment(std::string_view file);
// crc_test.cc
void crc_test(std::string_view file);
// configured_files.cc
void remove_configured_files(std::string_view file);
void add_configured_files(std::string_view file);
// workspace.cc
void choose_workspace();
[[noreturn]] void reject_no_space();
// extraction.cc
void expand_archive(std::string_view file);
// date_limit.cc
void check_date_limit();
// virus_scan.cc
void run_virus_scan(std::string_view path);
[[noreturn]] void fail_virus_scan();
[[noreturn]] void scan_only();
// An inner archive of a kind the board has no tool for, scanned alone before
// it is deleted; a finding fails the upload.
void scan_untested_archive(std::string_view file);
// The scanner's command tail for a workspace (tree) or a single file.
std::string scan_args(std::string_view target, bool tree);
// imbedded_scan.cc
void scan_imbedded();
void find_last_leaf(std::string_view directory);
void delete_unrecognised();
void test_found_archives();
// wipe.cc
void wipe_tree(std::string_view directory, bool report, unsigned char mask);
void clear_workspace();
// rejection.cc
void reject_upload(std::string_view new_ext);

}  // namespace vok
