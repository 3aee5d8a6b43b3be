// The upload's bytes outside its entries. The upload's extraction lies in the
// workspace and is scanned there; what no entry writes out (a self-extractor's
// code, the headers with their names, extra fields and comments, the gaps
// between entries, what follows the end) is cut out here by the kit's own
// reading of the container and scanned raw beside it, so the scanner never
// opens the upload as an archive a second time.
//
// Only bytes that an unencrypted plain file holds as they stand are left
// out: a stored file's, and the stored blocks of a deflated one whose stream
// runs exactly to its recorded end; the extraction wrote them out whole.
// Other packed data stays in the cut, raw: a stream may end before the
// entry's recorded size, and what follows would never be unpacked. The marks that open
// each header are blanked in the cut, so that no reader takes it for the
// archive again; a string that crosses the edge of a left-out file is whole in
// the seams, the bytes either side of each edge.
//
// The directory is read as unzip reads it (the last end record, the extra
// bytes of a self-extractor reckoned from where the directory ends); wherever
// another reading could place an entry elsewhere (a second end record, a
// directory that does not run exactly up to its end record), the kit does not
// cut, and the upload is scanned whole.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct Span {
  int64_t from = 0, to = 0;  // [from, to)
  bool operator==(const Span&) const = default;
};

struct OutsideCut {
  std::vector<Span> outside;   // kept, in file order
  std::vector<Span> seams;     // either side of each left-out span's edges (seams_around)
  std::vector<int64_t> marks;  // where a four-byte header mark begins
  int64_t zip_start = 0;       // where the ZIP begins: before it, a self-extractor's code
};

// A ZIP, alone or behind a self-extractor. False when the kit does not cut it.
bool cut_zip(std::string_view file, OutsideCut* cut);

// A plain tar, read as GNU tar reads it: the headers, the padding and all
// that follows the end are kept, with each header's check sum and magic
// blanked; the data of a plain file is left out unless another member (one
// of the same path in any case, or one inside it) could have taken its place
// in the extraction. False, and nothing cut, for a tar with any record but
// plain files and directories (pax, long names, links, labels, sparse files),
// a path with "." or ".." in it, a bad check sum, or no end.
bool cut_tar(std::string_view file, OutsideCut* cut);

// The stored blocks' bytes of a deflate stream (relative to its start),
// when the stream runs exactly to the end of `packed` and unpacks to `size`
// bytes; none otherwise.
std::vector<Span> stored_blocks(std::string_view packed, uint64_t size);

// The bytes either side of an edge that the seams keep: longer than any
// string the scanner looks for across one.
inline constexpr int64_t kSeamBytes = 1024;

// The seams of the left-out spans (in file order, apart) of a file of `size`
// bytes: `width` bytes either side of every edge, so that any string of up to
// `width` bytes that crosses an edge lies whole in one of them. Pieces that
// overlap or touch make one span: the bytes kept between two left-out spans
// less than twice `width` apart are in it once, and the seams file joins
// bytes that lay apart only where no edge is near.
std::vector<Span> seams_around(const std::vector<Span>& left_out, int64_t size,
                               int64_t width = kSeamBytes);

// Writes the cut of `upload` into `outside` and `seams` (the latter only when
// something was left out); the whole upload, its marks blanked, into
// `outside` alone where the cut and its seams would come to more. `kind` is what the tester
// extracted the upload as: a ZIP is cut only when that was "zip", a tar only when it was "tar"
// (what else the tester extracted leaves the ZIP's entries in no tree). False when the kit does
// not cut this container or a file could not be written: the upload is then scanned whole.
bool write_outside_bytes(const std::string& upload, const std::string& outside,
                         const std::string& seams, bool* has_seams, std::string_view kind);

// For a kind the kit does not cut, the whole upload is what lies outside its
// entries, but the scanner must not take it for its kind and unpack it a
// second time: these are the spans of `head` (the file's first 512 bytes) to
// blank so that no reader does. None unless the bytes open as `kind`, the kind
// the tester recognised and extracted; nothing for the kinds no scanner
// unpacks (they are read raw anyway). Another archive inside the bytes still
// shows, to the scanner and the kit's look.
std::vector<Span> opening_marks(std::string_view head, std::string_view kind);

// Writes the whole upload into `outside`, the opening marks of the tester's
// `kind` blanked. False when the bytes do not open as that kind or the copy
// could not be made: the upload is then scanned whole.
bool write_unopened_copy(const std::string& upload, std::string_view kind,
                         const std::string& outside);

}  // namespace kit
