/*
 * Picks the program for each extra archive kind from the environment or SCANPATH's directory,
 * looked up anew at every call.
 */
#include "tester/host_kinds.h"

#include <cstdlib>

#include "host/capture.h"
#include "tester/config.h"

namespace vok {

bool host_kinds_on() {
  const char* v = std::getenv("VOK_KINDS");
  return !(v && std::string_view(v) == "dos");
}

const HostToolRule* host_tool_rule(std::string_view kind) {
  for (const HostToolRule& r : kHostToolRules) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

HostTool host_tool(const TesterConfig& c, const HostToolRule& r) {
  HostTool t;
  if (const char* v = std::getenv(std::string(r.var).c_str())) {
    t.path = v;
    t.given = true;
    return t;
  }
  // The kit's stand-ins lie together: the scanner's directory holds them.
  const size_t cut = c.SCANPATH.find_last_of("\\/");
  t.path = (cut == std::string::npos ? std::string() : c.SCANPATH.substr(0, cut + 1)) +
           std::string(r.stand_in);
  std::string host_path;
  // A SCANPATH without a directory leaves this false, so the bare name is never run.
  t.there = cut != std::string::npos && host::find_program(t.path, &host_path) == 0;
  return t;
}

bool host_tool_configured(const TesterConfig& c, const HostToolRule& r) {
  if (!host_kinds_on()) return false;
  const HostTool t = host_tool(c, r);
  const size_t at = t.path.find(kHostToolExt);
  // Counted from 1: "C:\TAR.EXE" has ".EXE" at 7 and passes, "C:\7Z.EXE" at 6 fails.
  return (t.given || t.there) && at != std::string::npos && at + 1 > kHostToolAfter;
}

}  // namespace vok
