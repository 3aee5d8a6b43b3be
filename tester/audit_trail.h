// The audit trail: one JSON object per run, on one line of VOKQUO.JSONL in
// BBSDIR (VOK_AUDIT_LOG names another file, "off" writes none). A record is
// appended in one write, so records of nodes that end together never mix;
// the file is rotated with the log (to VOKQUO.OLD.JSONL). The specified
// VOKQUO.LOG is untouched by it.
//
// A run notes what happens as it goes (note_*), and the driver writes the
// record once, as the run ends (write_audit_record).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tester/outcome.h"

namespace vok {

struct RunState;

struct AuditFinding {
  std::string file;       // as the scanner named it
  std::string signature;  // what it found there
};

// Lines "PATH: WHAT FOUND" as the kit's scanner writes them; others are skipped.
std::vector<AuditFinding> parse_findings(std::string_view text);

// Where the record goes: "" when the trail is off or BBSDIR is unconfigured.
std::string audit_path();
// The rotated copy's name for an audit file: STEM.OLD.EXT.
std::string rotated_audit_path(const std::string& path);

// Called once, when the run starts: the clock, and where the scanner notes
// what it finds (VOK_SCAN_FINDINGS, for the kit's scanner).
void start_audit();
// The upload's kind as first recognised.
void note_upload_kind(std::string_view kind);
// A step's name and how it went; returns the outcome as given.
Outcome note_step(std::string_view step, Outcome outcome);
// The upload was moved to `target` (a DOS or host path).
void note_upload_moved(std::string_view target);

// The record of this run: `code` before the exit contract, `final_code` after it.
void write_audit_record(const RunState& run, int code, int final_code);

}  // namespace vok
