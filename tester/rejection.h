// Taking a failed upload out of the upload area, into SYSOPDIR.
#pragma once
#include <string>
#include <string_view>

namespace vok {

// The upload's path split the DOS way, each part cut to what DOS holds:
// directory (through the last "\" or ":") 67, name (to the first ".") 8,
// extension (from that ".", the "." included) 4.
struct UploadParts {
  std::string dir, name, ext;
};
UploadParts split_upload_path(std::string_view path);

struct RejectTargets {
  std::string first;     // SYSOPDIR\name + ext (+ ".VIR" in place of ext for a virus)
  std::string second;    // SYSOPDIR\name + new extension
  std::string in_place;  // the upload's own directory, name + new extension
  std::string new_name;  // name + new extension, as the log names it
  bool same_drive = false;
};
// The upload's drive letter upper-cased against SYSOPDIR's first character as it is.
RejectTargets reject_targets(std::string_view upload, std::string_view sysopdir,
                             std::string_view new_ext);

}  // namespace vok
