/*
 * Gathers the facts of one run in a single file-wide Audit and turns them into one JSON line when
 * the run ends. start_audit fixes the start time and the target path and makes the private file
 * for the scanner's notes; the note_ functions then add kind, steps and move; write_audit_record
 * reads all of it back, hashes the upload where it now lies and appends the line. The target is
 * settled in start_audit, so that call has to come before the record is written. audit_path and
 * rotated_audit_path use none of this state, so log rotation can call them on their own.
 */
#include "tester/audit_trail.h"

#include <nettle/sha2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/config_field.h"
#include "common/console.h"
#include "common/names.h"
#include "common/text_lines.h"
#include "host/clock.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/temp_file.h"
#include "tester/config.h"
#include "tester/run_state.h"

namespace vok {

namespace {

constexpr size_t kFindingsKept = 1 << 20;  // what a record carries of the scanner's notes

struct Audit {
  std::string time;  // ISO 8601, local time with its offset
  int64_t start_ms = 0;
  std::string kind;
  // Starts as an array so that a run without steps is written as [] and not as null.
  nlohmann::json steps = nlohmann::json::array();
  std::string moved_to;
  std::string findings_file;
  std::string path;  // where the record goes; "" for none
} g;

std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Both parts come from the same `now`, so the milliseconds belong to the second printed before
  // them: 1700000000123 ms leaves 123.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0100: ISO 8601 writes +01:00
  std::string z = zone;
  // Five characters are a sign, two hour digits and two minute digits; a zone of another length is
  // written as strftime gave it.
  if (z.size() == 5) z.insert(3, ":");
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld%s", date, ms, z.c_str());
  return out;
}

// The file's size and SHA-256 as it lies now; false when it cannot be read.
bool digest(const std::string& path, int64_t* size, std::string* hex) {
  // Reads in 64 KiB pieces, so a large upload is not held in memory whole. The size is the count
  // of bytes hashed, so it fits the hash even if the file grows meanwhile. On failure neither
  // output is touched.
  host::DosFile f;
  if (f.open(path, host::DosFile::kRead) != 0) return false;
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<uint8_t> chunk(1 << 16);
  int64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (f.read_at(total, chunk.data(), chunk.size(), &got) != 0) return false;
    if (got == 0) break;
    sha256_update(&ctx, got, chunk.data());
    total += static_cast<int64_t>(got);
  }
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof d, d);
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (uint8_t b : d) {
    // High half first: byte 0x3A becomes "3a".
    hex->push_back(kHex[b >> 4]);
    hex->push_back(kHex[b & 15]);
  }
  *size = total;
  return true;
}

std::string host_form(const std::string& path) {
  std::string h;
  // A leading slash marks a host path, which needs no resolving. A DOS path that does not resolve
  // gives "".
  if (!path.empty() && path[0] == '/') return path;
  return host::dos_resolve(path, &h) == 0 ? h : std::string();
}

// A directory does not count, so a path that now names one is treated as no upload.
bool exists(const std::string& path) {
  uint8_t attr = 0;
  return host::dos_get_attr(path, &attr) == 0 && (attr & host::kAttrDirectory) == 0;
}

std::string outcome_text(const Outcome& o) {
  switch (o.way) {
    case Outcome::Way::kGoOn:
      return "passed";
    case Outcome::Way::kPass:
      return "passed";
    case Outcome::Way::kEnd:
      return "ended " + std::to_string(o.code);
    case Outcome::Way::kIoError:
      return "I/O error " + std::to_string(o.code);
  }
  return "?";
}

// Text that came from outside (names, signatures) as valid UTF-8: CP437
// bytes are shown as what they are, so the JSON never breaks.
std::string text(std::string_view s) {
  return shown(s);
}

}  // namespace

std::vector<AuditFinding> parse_findings(std::string_view all) {
  std::vector<AuditFinding> out;
  size_t pos = 0;
  for (std::string_view line; next_line(all, &pos, &line);) {
    constexpr std::string_view kFound = " FOUND";
    // The <= also drops a line that is nothing but " FOUND".
    if (line.size() <= kFound.size() || line.substr(line.size() - kFound.size()) != kFound)
      continue;
    line.remove_suffix(kFound.size());
    // Cuts at the last ": ", so a file name may hold one itself: "A: B.TXT: X FOUND" gives file
    // "A: B.TXT" and signature "X". A line with no name before the cut is skipped.
    const size_t cut = line.rfind(": ");
    if (cut == std::string_view::npos || cut == 0) continue;
    out.push_back({std::string(line.substr(0, cut)), std::string(line.substr(cut + 2))});
  }
  return out;
}

std::string audit_path() {
  const char* v = std::getenv("VOK_AUDIT_LOG");
  // A variable set to nothing counts as unset and falls through to BBSDIR.
  if (v && *v) return std::string(v) == "off" ? std::string() : std::string(v);
  if (unconfigured_value("BBSDIR", cfg.BBSDIR) || cfg.BBSDIR.empty()) return {};
  return setting_path(cfg.BBSDIR, "VOKQUO.JSONL");
}

std::string rotated_audit_path(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: C:\A.B\LOG becomes C:\A.B\LOG.OLD,
  // while C:\BBS\VOKQUO.JSONL becomes C:\BBS\VOKQUO.OLD.JSONL.
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return path + ".OLD";
  return path.substr(0, dot) + ".OLD" + path.substr(dot);
}

void start_audit() {
  g.time = iso_now();
  g.start_ms = host::monotonic_ms();
  g.path = audit_path();
  const char* copy = std::getenv("VOK_AUDIT_COPY");
  // The copy has to be an absolute host path; another value is ignored. With neither target there
  // is no record to fill, so no findings file is made.
  if (g.path.empty() && !(copy && *copy == '/')) return;
  // Said with the log's own trouble, at the start, not after the run's last line.
  const uint16_t made = g.path.empty() ? 0 : host::dos_create_new(g.path);
  if (made != 0 && made != host::kDosFileExists) {
    con_line("Audit trail " + shown(g.path) + " is unavailable (DOS error " + std::to_string(made) +
             "); this run has no record.");
    // An empty path is what write_audit_record takes for "no trail"; the run goes on if a copy is
    // still wanted.
    g.path.clear();
    if (!(copy && *copy == '/')) return;
  }
  if (host::make_private_file("vokquo-findings", &g.findings_file))
    setenv("VOK_SCAN_FINDINGS", g.findings_file.c_str(), 1);
}

void note_upload_kind(std::string_view kind) {
  if (g.kind.empty()) g.kind = std::string(kind);
}

Outcome note_step(std::string_view step, Outcome outcome) {
  g.steps.push_back({{"step", std::string(step)}, {"outcome", outcome_text(outcome)}});
  return outcome;
}

void note_upload_moved(std::string_view target) {
  g.moved_to = std::string(target);
}

void write_audit_record(const RunState& run, int code, int final_code) {
  const std::string& path = g.path;
  // A batch that started this run wants the record too, trail or not.
  const char* copy_env = std::getenv("VOK_AUDIT_COPY");
  const std::string copy = copy_env && *copy_env == '/' ? copy_env : "";
  if (path.empty() && copy.empty()) {
    host::remove_private_file(g.findings_file);
    return;
  }
  nlohmann::json r;
  r["time"] = g.time;
  r["node"] = {{"port", run.params.size() > 1 ? nlohmann::json(text(run.params[1]))
                                              : nlohmann::json(nullptr)},
               {"pid", static_cast<int64_t>(host::process_id())}};
  const std::string& up = run.upload_path;
  r["upload"] = {{"dos", text(up)}, {"host", text(host_form(up))}};
  r["kind"] = g.kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(g.kind);
  r["steps"] = g.steps;
  nlohmann::json found = nlohmann::json::array();
  for (const AuditFinding& f :
       parse_findings(host::read_private_file(g.findings_file, kFindingsKept)))
    found.push_back({{"file", text(f.file)}, {"signature", text(f.signature)}});
  r["findings"] = found;
  r["exit"] = {{"code", code}, {"after_contract", final_code}};

  // Where the upload ended, and what it holds there.
  std::string where = "in place", now = up;
  // A noted move counts once its target exists; a target that has vanished again makes the upload
  // "gone".
  if (!exists(up)) {
    where = g.moved_to.empty() || !exists(g.moved_to) ? "gone" : "moved";
    now = where == "moved" ? g.moved_to : std::string();
  }
  nlohmann::json ended = {{"where", where}};
  if (!now.empty()) {
    ended["dos"] = text(now);
    ended["host"] = text(host_form(now));
  }
  r["ended"] = ended;
  int64_t size = 0;
  std::string sha;
  if (!now.empty() && digest(now, &size, &sha)) {
    r["size"] = size;
    r["sha256"] = sha;
  } else {
    // Written as null so that both keys are present in every record, readable upload or not.
    r["size"] = nullptr;
    r["sha256"] = nullptr;
  }
  // Taken from the monotonic clock, so setting the system clock during a run does not distort the
  // duration.
  r["seconds"] = static_cast<double>(host::monotonic_ms() - g.start_ms) / 1000.0;

  // One write per record: lines of nodes that end together never mix.
  const std::string line = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The result of the copy is not looked at, so trouble there does not keep the record out of the
  // trail.
  if (!copy.empty()) host::dos_append_file(copy, line);
  if (!path.empty() && host::dos_append_file(path, line) == host::kDosFileNotFound) {
    // Rotated by another node since the start: the record goes into the fresh file.
    const uint16_t made = host::dos_create_new(path);
    if (made == 0 || made == host::kDosFileExists) host::dos_append_file(path, line);
  }
  host::remove_private_file(g.findings_file);
}

}  // namespace vok
