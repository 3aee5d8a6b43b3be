// SCAN.EXE's parts: the limits it holds ClamAV to, its private directory,
// the canaries that prove a scan, clamscan's run, and the clamd client
// (socket address, configuration, replies, the scan session).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace host {
class DirLock;
}

namespace kit {

// ---- the limits every scan is held to ----
// What ClamAV skips for a limit is a finding (alert-exceeds-max), so these
// only decide how much is scanned before a finding is made.
// ClamAV scans no file of 2 GiB or more; larger ones are findings.
inline constexpr int64_t kScanMaxFileSize = 2147483647;
inline constexpr int64_t kScanMaxScanSize = int64_t{4095} << 20;  // data per container
inline constexpr int kScanMaxRecursion = 100;  // archives inside archives (ClamAV's own ceiling)
inline constexpr int kScanMaxFiles = 100000;   // members per container

struct ScanLimits {
  int64_t file_size = kScanMaxFileSize;
  int64_t scan_size = kScanMaxScanSize;
  int64_t recursion = kScanMaxRecursion;
  int64_t files = kScanMaxFiles;
};
// This run's: the above, raised to the extraction caps where VOK_EXTRACT_MAX
// or VOK_EXTRACT_ENTRIES lift those past them.
ScanLimits scan_limits();

// ---- the scan's private directory ----
// Made under the run's workspace (VOK_WORKSPACE), else under TMPDIR or /tmp,
// and held by a lock while the scan lives. It holds what the kit unpacks,
// the canaries, and "t": clamscan's temporary directory and TMPDIR of every
// tool the scan starts, checked to take a file and a directory before use.
struct ScanDir {
  std::string path;
  std::string temp;
  std::unique_ptr<host::DirLock> lock;
  bool in_workspace = false;  // else the scan keeps an extraction account of its own
};
bool open_scan_dir(ScanDir* d, std::string* why);
void close_scan_dir(ScanDir* d);  // removes it

// ---- what every scan must report ----
// The test string as a plain file and inside a small ZIP, written to `dir`:
// a scanner that reports either not did not scan. Empty when they cannot be
// written.
std::vector<std::string> make_canaries(const std::string& dir);
// A ZIP holding one stored file.
std::string stored_zip(std::string_view name, std::string_view data);

// What a scanner said of a list of files.
struct ScanReport {
  bool answered = false;                                   // it ran to an answer
  bool proven = false;                                     // it reported every canary
  std::vector<std::pair<std::string, std::string>> found;  // host path, what
  std::string errors;  // its first error line: something it could not read
  std::string why;     // when it did not answer
};

// The database clamscan is given (VOK_SCAN_DB, else vok.ndb beside the kit).
std::string scan_signature_db();
// clamscan over `files`, with its temporary directory in `temp_dir`.
ScanReport clamscan_files(const std::vector<std::string>& files, const std::string& temp_dir);
// clamscan's output (stdout and stderr) and exit code. An error line, or a
// file it could not access, means something went unread whatever the code
// says; only 0 and 1 are answers.
ScanReport read_clamscan_output(std::string_view out, int exit_code);
// A finding that only says the content was encrypted.
bool encrypted_finding(std::string_view what);

// ---- ClamAV in this process ----
// libclamav, opened when SCAN.EXE first needs it (the other stand-ins never
// load it), with the database, limits and options clamscan_files gives
// clamscan. It scans bytes where they lie: what the look has read is scanned
// from the look's own buffer, so a file is read once. Every error libclamav
// reports while it scans is kept, as clamscan's error lines are: something
// went unread.
class ScanEngine {
 public:
  ScanEngine();
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;
  // False, with why, when libclamav is missing or the database does not load.
  // `temp_dir` is its temporary directory, as clamscan's --tempdir.
  bool open(const std::string& temp_dir, std::string* why);
  // Findings and errors go into *rep under `name`.
  void scan_bytes(const std::string& name, std::string_view bytes, ScanReport* rep);
  void scan_file(const std::string& path, ScanReport* rep);
  std::string version() const;  // libclamav's

 private:
  struct Lib;
  std::unique_ptr<Lib> lib_;
  std::string buf_;  // the bytes of each small file scanned, in turn
  // Bytes scanned clean before, told apart by a cheap print (size, first
  // and last bytes) first and a SHA-256 only where the print repeats.
  std::unordered_set<uint64_t> prints_;
  std::set<std::array<unsigned char, 32>> clean_;
};

// VOK_SCANNER=clamscan: the scan runs clamscan, as its own process, in
// place of the engine (a sysop's own clamscan, or a libclamav that cannot
// be loaded into the kit).
bool clamscan_wanted();
// What is wrong with VOK_SCANNER, if anything: a value other than clamscan
// or libclamav is said, and the scan goes on with libclamav.
std::string scanner_setting_problem();

// ---- clamd ----

struct ClamdAddress {
  bool unix_socket = false;  // unix:PATH, else tcp:HOST:PORT
  std::string path;          // the socket's path
  std::string host;
  std::string port;
  std::string text;  // as the sysop wrote it
};

// VOK_CLAMD: "unix:/run/clamav/clamd.ctl", "tcp:scanhost:3310",
// "tcp:[::1]:3310". False with a reason when it is none of these.
bool parse_clamd_address(std::string_view text, ClamdAddress* out, std::string* err);

// What a clamd.conf sets, ClamAV's defaults where it is silent.
struct ClamdConf {
  int64_t max_file_size = 100 << 20;
  int64_t max_scan_size = 400 << 20;
  int64_t stream_max_length = 100 << 20;
  int64_t max_recursion = 17;
  int64_t max_files = 10000;
  int64_t max_scan_time_ms = 120000;
  bool alert_exceeds_max = false;
  bool heuristic_alerts = true;
  bool alert_encrypted_archive = false;    // AlertEncrypted, AlertEncryptedArchive
  bool alert_encrypted_doc = false;        // AlertEncrypted, AlertEncryptedDoc
  std::vector<std::string> detection_off;  // ScanArchive, ScanPE, ..., Bytecode set to no
  std::string local_socket;
  std::string tcp_socket;
};

// Options with a value clamd would not take (a size like "25Q") fail the
// parse: a configuration we cannot read tells us nothing.
bool parse_clamd_conf(std::string_view text, ClamdConf* out, std::string* err);

// Where a daemon's configuration falls short of what the kit holds clamscan to.
struct ConfProblem {
  bool blocking;     // the daemon could pass something clamscan would catch: not used
  std::string what;  // "clamd MaxFileSize 25M is below the kit's 2047M"
  std::string fix;   // "set MaxFileSize 2047M in /etc/clamav/clamd.conf"
};
std::vector<ConfProblem> clamd_conf_problems(const ClamdConf& conf, const ClamdAddress& addr,
                                             const std::string& conf_path,
                                             const ScanLimits& want = {});

// One reply of an IDSESSION: "12: fd[7]: Eicar-Test FOUND".
struct ClamdReply {
  enum Kind { kClean, kFound, kTooLarge, kError } kind = kError;
  uint64_t id = 0;     // 0: no id (the daemon spoke outside the session)
  std::string detail;  // the signature, or the error text
};
ClamdReply parse_clamd_reply(std::string_view reply);

// The outcome of a scan through the daemon.
struct ClamdResult {
  bool reached = false;  // every file got an answer (clean or not)
  std::vector<std::pair<std::string, std::string>> found;  // host path, what
  std::string why;                                         // when not reached: what went wrong
};

// Scans the files in one session: FILDES on a local socket (the daemon need
// not see the tester's private workspace), INSTREAM over TCP. A file larger
// than the daemon would take is a finding and is not sent. Stops at the
// first finding.
ClamdResult clamd_scan(const ClamdAddress& addr, const ClamdConf& conf,
                       const std::vector<std::string>& files);

// True when the daemon answers PING; *version gets its VERSION line.
bool clamd_ping(const ClamdAddress& addr, std::string* version, std::string* why);

// A size as the sysop reads it: "2047M", "25M", "100000".
std::string size_text(int64_t bytes);

}  // namespace kit
