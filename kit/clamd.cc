// The clamd client's pure parts: where the daemon listens, what its
// configuration holds it to, and what its replies say.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <limits>

#include "kit/scanner.h"

namespace kit {

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// clamd's SIZE: bytes, or with a k, m or g suffix. 0 lifts the limit.
bool parse_size(std::string_view v, int64_t* out) {
  int shift = 0;
  if (!v.empty()) {
    switch (v.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
  }
  if (shift) v.remove_suffix(1);
  if (!all_digits(v)) return false;
  int64_t n = std::strtoll(std::string(v).c_str(), nullptr, 10);
  if (n > (kNoLimit >> shift)) return false;
  *out = n == 0 ? kNoLimit : n << shift;
  return true;
}

bool parse_bool(std::string_view v, bool* out) {
  std::string l;
  for (char c : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "yes" || l == "true" || l == "on" || l == "1") {
    *out = true;
    return true;
  }
  if (l == "no" || l == "false" || l == "off" || l == "0") {
    *out = false;
    return true;
  }
  return false;
}

// What clamscan does by default (the formats it reads, its bytecode
// signatures); a daemon without one would pass what clamscan catches.
constexpr const char* kDetection[] = {
    "ScanArchive", "ScanPE",      "ScanELF",  "ScanOLE2", "ScanPDF",   "ScanSWF", "ScanXMLDOCS",
    "ScanHWP3",    "ScanOneNote", "ScanMail", "ScanHTML", "ScanImage", "Bytecode"};

}  // namespace

std::string size_text(int64_t bytes) {
  if (bytes == kNoLimit) return "no limit";
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

bool parse_clamd_address(std::string_view text, ClamdAddress* out, std::string* err) {
  ClamdAddress a;
  a.text = std::string(text);
  if (text.starts_with("unix:")) {
    a.unix_socket = true;
    a.path = std::string(text.substr(5));
    // sockaddr_un holds 108 bytes with the closing NUL.
    if (a.path.empty() || a.path[0] != '/') {
      *err = "the socket must be named by an absolute path";
      return false;
    }
    if (a.path.size() > 107) {
      *err = "the socket's path is longer than 107 bytes";
      return false;
    }
    *out = a;
    return true;
  }
  if (text.starts_with("tcp:")) {
    std::string_view rest = text.substr(4);
    size_t colon;
    if (rest.starts_with("[")) {
      size_t close = rest.find(']');
      if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        *err = "write an IPv6 address as [ADDRESS]:PORT";
        return false;
      }
      a.host = std::string(rest.substr(1, close - 1));
      colon = close + 1;
    } else {
      colon = rest.rfind(':');
      if (colon == std::string_view::npos) {
        *err = "the port is missing";
        return false;
      }
      a.host = std::string(rest.substr(0, colon));
    }
    a.port = std::string(rest.substr(colon + 1));
    long port = all_digits(a.port) ? std::strtol(a.port.c_str(), nullptr, 10) : 0;
    if (a.host.empty() || (a.host.find(':') != std::string::npos && !rest.starts_with("["))) {
      *err = "the host is missing or not understood";
      return false;
    }
    if (port < 1 || port > 65535) {
      *err = "the port must be a number from 1 to 65535";
      return false;
    }
    *out = a;
    return true;
  }
  *err = "write unix:PATH or tcp:HOST:PORT";
  return false;
}

bool parse_clamd_conf(std::string_view text, ClamdConf* out, std::string* err) {
  ClamdConf c;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find_first_of(" \t");
    std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? "" : trim(line.substr(sp));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    auto bad = [&](const char* what) {
      *err = "line " + std::to_string(line_no) + ": " + std::string(key) + " " + what;
      return false;
    };
    if (key == "Example") return bad("is still there: clamd will not start with it");
    int64_t* size = key == "MaxFileSize"       ? &c.max_file_size
                    : key == "MaxScanSize"     ? &c.max_scan_size
                    : key == "StreamMaxLength" ? &c.stream_max_length
                    : key == "MaxRecursion"    ? &c.max_recursion
                    : key == "MaxFiles"        ? &c.max_files
                    : key == "MaxScanTime"     ? &c.max_scan_time_ms
                                               : nullptr;
    if (size) {
      if (!parse_size(value, size)) return bad("needs a size");
      continue;
    }
    if (key == "AlertEncrypted") {
      if (!parse_bool(value, &c.alert_encrypted_archive)) return bad("needs yes or no");
      c.alert_encrypted_doc = c.alert_encrypted_archive;
      continue;
    }
    bool* flag = key == "AlertExceedsMax"                                    ? &c.alert_exceeds_max
                 : key == "HeuristicAlerts" || key == "AlgorithmicDetection" ? &c.heuristic_alerts
                 : key == "AlertEncryptedArchive" ? &c.alert_encrypted_archive
                 : key == "AlertEncryptedDoc"     ? &c.alert_encrypted_doc
                                                  : nullptr;
    if (flag) {
      if (!parse_bool(value, flag)) return bad("needs yes or no");
      continue;
    }
    if (key == "LocalSocket") {
      c.local_socket = std::string(value);
      continue;
    }
    if (key == "TCPSocket") {
      c.tcp_socket = std::string(value);
      continue;
    }
    for (const char* f : kDetection) {
      if (key != f) continue;
      bool on = true;
      if (!parse_bool(value, &on)) return bad("needs yes or no");
      std::erase(c.detection_off, std::string(f));
      if (!on) c.detection_off.push_back(f);
    }
  }
  *out = c;
  return true;
}

namespace {

// One socket under two names: Debian's /var/run is a link to /run, so a
// stock clamd.conf and VOK_CLAMD may spell the same path differently.
bool same_socket_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  auto real = [](const std::string& p) {
    const size_t cut = p.find_last_of('/');
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
    char buf[PATH_MAX];
    if (realpath(dir.c_str(), buf) == nullptr) return p;
    return std::string(buf) + "/" + (cut == std::string::npos ? p : p.substr(cut + 1));
  };
  return real(a) == real(b);
}

}  // namespace

std::vector<ConfProblem> clamd_conf_problems(const ClamdConf& conf, const ClamdAddress& addr,
                                             const std::string& conf_path, const ScanLimits& want) {
  std::vector<ConfProblem> out;
  const std::string in = " in " + conf_path;
  auto add = [&](bool blocking, std::string what, std::string fix) {
    out.push_back({blocking, std::move(what), std::move(fix) + in});
  };
  if (addr.unix_socket && !same_socket_path(conf.local_socket, addr.path)) {
    add(true,
        "clamd LocalSocket is " + (conf.local_socket.empty() ? "not set" : conf.local_socket) +
            ", not " + addr.path + ": this is another daemon's configuration",
        "name the daemon's own configuration in VOK_CLAMD_CONF, or set LocalSocket " + addr.path);
  }
  if (!addr.unix_socket && conf.tcp_socket != addr.port) {
    add(true,
        "clamd TCPSocket is " + (conf.tcp_socket.empty() ? "not set" : conf.tcp_socket) + ", not " +
            addr.port + ": this is another daemon's configuration",
        "name the daemon's own configuration in VOK_CLAMD_CONF, or set TCPSocket " + addr.port);
  }
  if (!conf.alert_exceeds_max) {
    add(true, "clamd AlertExceedsMax is off: a file it skips for a limit would pass",
        "set AlertExceedsMax yes");
  }
  if (!conf.heuristic_alerts) {
    add(true, "clamd HeuristicAlerts is off: limits met would not be reported",
        "set HeuristicAlerts yes");
  }
  if (!conf.alert_encrypted_archive || !conf.alert_encrypted_doc) {
    add(true,
        "clamd AlertEncrypted is off: encrypted content it cannot read would pass, where "
        "clamscan reports it",
        "set AlertEncrypted yes");
  }
  for (const std::string& f : conf.detection_off) {
    add(true, "clamd " + f + " is off, where clamscan has it on: what it catches would pass",
        "set " + f + " yes");
  }
  struct Limit {
    const char* name;
    int64_t have;
    int64_t want;
    bool is_size;
  };
  std::vector<Limit> limits = {
      {"MaxFileSize", conf.max_file_size, want.file_size, true},
      {"MaxScanSize", conf.max_scan_size, want.scan_size, true},
      {"MaxRecursion", conf.max_recursion, want.recursion, false},
      {"MaxFiles", conf.max_files, want.files, false},
  };
  if (!addr.unix_socket)
    limits.push_back({"StreamMaxLength", conf.stream_max_length, want.file_size, true});
  for (const Limit& l : limits) {
    if (l.have >= l.want) continue;
    auto text = [&](int64_t v) { return l.is_size ? size_text(v) : std::to_string(v); };
    add(false,
        "clamd " + std::string(l.name) + " " + text(l.have) + " is below the kit's " +
            text(l.want) + ": what exceeds it is found, never passed",
        "set " + std::string(l.name) + " " + text(l.want));
  }
  return out;
}

ClamdReply parse_clamd_reply(std::string_view reply) {
  ClamdReply r;
  std::string_view s = reply;
  size_t colon = s.find(": ");
  if (colon != std::string_view::npos && all_digits(s.substr(0, colon))) {
    r.id = std::strtoull(std::string(s.substr(0, colon)).c_str(), nullptr, 10);
    s.remove_prefix(colon + 2);
  }
  // What was scanned: "fd[7]: " or "stream: ".
  if (s.starts_with("stream: ")) {
    s.remove_prefix(8);
  } else if (s.starts_with("fd[")) {
    size_t end = s.find("]: ");
    if (end != std::string_view::npos) s.remove_prefix(end + 3);
  }
  auto ends = [&](std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  if (s == "OK") {
    r.kind = ClamdReply::kClean;
  } else if (ends("FOUND")) {
    // Even without a name: a finding is never taken for an error.
    r.kind = ClamdReply::kFound;
    r.detail = std::string(trim(s.substr(0, s.size() - 5)));
  } else if (s.find("size limit exceeded") != std::string_view::npos) {
    r.kind = ClamdReply::kTooLarge;
    r.detail = std::string(s);
  } else {
    r.kind = ClamdReply::kError;
    r.detail = std::string(s);
  }
  return r;
}

}  // namespace kit
