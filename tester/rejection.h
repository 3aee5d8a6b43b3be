// Taking a failed upload out of the upload area, into SYSOPDIR (the stage
// itself is reject_upload, stages.h). A failed upload is never deleted and
// never replaces a file: it takes the first free name of SYSOPDIR\NAME.EXT,
// SYSOPDIR\NAME + the new extension, then NAME + the new extension beside
// itself, then spare names .V01 ... .V99. A copy to another drive counts only
// once it is there. These are the names, worked out without a file touched.
#pragma once
#include <string>
#include <string_view>

namespace vok {

// The upload's path split the DOS way: directory (through the last "\" or
// ":") and name (to the first ".") whole, extension (from that ".", the "."
// included) cut to 4.
struct UploadParts {
  std::string dir, name, ext;
};
UploadParts split_upload_path(std::string_view path);

struct RejectTargets {
  std::string first;          // SYSOPDIR\name + ext (+ ".VIR" in place of ext for a virus)
  std::string second;         // SYSOPDIR\name + new extension
  std::string in_place;       // the upload's own directory, name + new extension
  std::string new_name;       // name + new extension, as the log names it
  std::string sysop_base;     // SYSOPDIR\name, for the spare names .V01 ... .V99
  std::string in_place_base;  // the upload's own directory + name
  bool same_drive = false;
};
// The upload's drive letter upper-cased against SYSOPDIR's first character as
// it is; a SYSOPDIR in host form ("/...") counts as the same drive: a move.
RejectTargets reject_targets(std::string_view upload, std::string_view sysopdir,
                             std::string_view new_ext);

}  // namespace vok
