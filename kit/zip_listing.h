// A plain ZIP's entry names, read from its central directory in the kit's own
// process, so that a listing before an extraction costs no run of unzip.
//
// Only an archive both readings must agree on is answered: one end record
// that closes the file, no ZIP64 record, the central directory right before
// the end record (nothing in front of the entries that unzip would have to
// allow for), at least one entry, every name printable ASCII without "\".
// For anything else the answer is false, and the caller asks unzip.
#pragma once
#include <string>
#include <vector>

namespace kit {

// The names in central-directory order, as `unzip -Z1` prints them.
bool read_zip_names(const std::string& archive, std::vector<std::string>* names);

}  // namespace kit
