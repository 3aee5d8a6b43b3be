// SCAN.EXE's parts: the limits it holds ClamAV to, and the clamd client
// (socket address, configuration, replies, the scan session).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
