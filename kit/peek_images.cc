// Pictures and disk images whose bytes ClamAV reads only in another form.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kit/budget.h"
#include "kit/kit.h"
#include "kit/peek.h"

namespace kit {

namespace {

// No floppy holds more; a larger image is a bomb.
constexpr int64_t kMaxImageBytes = int64_t{64} << 20;

// A Teledisk image keeps its sectors run-length coded or compressed: the
// scanner reads them only from the raw image, which libdsk writes. Nothing
// else ever unpacks one, so this is done in every scan.
bool teledisk_magic(std::string_view b) {
  return b.size() >= 2 && ((b[0] == 'T' && b[1] == 'D') || (b[0] == 't' && b[1] == 'd'));
}

bool is_teledisk(const std::string& path, std::string_view b) {
  if (!teledisk_magic(b)) return false;
  ToolRun run;
  run.argv = {"dskid", "-type", "tele", path};
  run.stdout_null = run.stderr_null = true;
  return run_tool(run).ok();
}

std::string whole_file(const std::string& path, size_t size) {
  std::string b(size, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  b.resize(std::fread(b.data(), 1, size, f));
  std::fclose(f);
  return b;
}

// Streams whose unpack the scanner may need: a file on a disk starts at a
// sector, and one packed by gzip, bzip2 or xz there is read by nothing else
// (ClamAV finds no such stream inside other bytes, nor does the look).
constexpr size_t kSector = 512;
constexpr int kMaxStreams = 64;  // a floppy holds fewer files; more is a bomb

// Each stream at a sector's start, unpacked by its own tool from a copy of
// the image from there to its end: the tools stop at their stream's end.
// A stream that does not unpack is taken for bytes that only look like one;
// one cut off by a limit cannot be read whole.
void streams_into(const std::string& file, const std::string& raw, const std::string& into,
                  Budget* budget, Peek* p) {
  struct stat st;
  if (lstat(raw.c_str(), &st) != 0) return;
  const std::string image = whole_file(raw, static_cast<size_t>(st.st_size));
  int n = 0;
  for (size_t at = 0; at < image.size(); at += kSector) {
    const StartKind kind = start_kind(std::string_view(image).substr(at, 16));
    const char* tool = kind == StartKind::kGzip    ? "gzip"
                       : kind == StartKind::kBzip2 ? "bzip2"
                       : kind == StartKind::kXz    ? "xz"
                                                   : nullptr;
    if (!tool) continue;
    const char* suffix = kind == StartKind::kGzip ? "gz" : kind == StartKind::kBzip2 ? "bz2" : "xz";
    ++n;
    const std::string out = into + "/SECTOR" + std::to_string(at / kSector);
    const std::string packed = out + "." + suffix;
    const std::string_view rest = std::string_view(image).substr(at);
    if (n > kMaxStreams || budget->bytes_left() < static_cast<int64_t>(rest.size()) ||
        !write_file(packed, rest)) {
      p->sealed.push_back(file);
      return;
    }
    ToolRun run;
    run.argv = {tool, "-dkfq", packed};
    if (kind == StartKind::kXz) run.argv.insert(run.argv.begin() + 1, "--single-stream");
    run.cwd = into;
    run.confine_to = into;
    run.stdout_null = run.stderr_null = true;
    run.own_group = true;
    run.file_size_limit = std::min(kMaxImageBytes, budget->bytes_left());
    const ToolResult r = run_tool(run);
    unlink(packed.c_str());
    // gzip ends 2 on the bytes after its stream.
    const bool whole = r.ok() || (kind == StartKind::kGzip && r.started && !r.timed_out &&
                                  r.signal == 0 && r.exit_code == 2);
    if (r.timed_out || r.signal != 0) {
      p->sealed.push_back(file);
      return;
    }
    struct stat ost;
    if (!whole || lstat(out.c_str(), &ost) != 0 || !S_ISREG(ost.st_mode)) {
      unlink(out.c_str());
      continue;
    }
    budget->charge(ost.st_size, 1);
    p->bytes += ost.st_size;
    p->entries += 1;
    p->files.push_back(out);
  }
}

void image_into(const std::string& file, Peek* p) {
  std::string into = make_temp_dir(p->dir, "d.");
  Budget budget;
  if (into.empty() || !budget.open(into)) {
    p->sealed.push_back(file);
    return;
  }
  const std::string raw = into + "/IMAGE.RAW";
  ToolRun run;
  run.argv = {"dsktrans", "-itype", "tele", file, "-otype", "raw", raw};
  run.stdout_null = run.stderr_null = true;
  run.own_group = true;
  run.file_size_limit = std::min(kMaxImageBytes, budget.bytes_left());
  struct stat st;
  if (run.file_size_limit <= 0 || !run_tool(run).ok() || lstat(raw.c_str(), &st) != 0) {
    p->sealed.push_back(file);
    return;
  }
  budget.charge(st.st_size, 1);
  p->bytes += st.st_size;
  p->entries += 1;
  p->files.push_back(raw);
  streams_into(file, raw, into, &budget, p);
}

bool is_gif(std::string_view b) {
  return b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a");
}

// A GIF's comments and other extension blocks come in sub-blocks of at most
// 255 bytes, so a string may be cut where the scanner reads it: their data,
// joined, is scanned too. A picture too large to read whole is sealed.
void gif_into(const std::string& file, Peek* p) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || st.st_size > kMaxImageBytes) {
    p->sealed.push_back(file);
    return;
  }
  std::string data;
  gif_extension_data(whole_file(file, static_cast<size_t>(st.st_size)), &data);
  if (data.empty()) return;
  std::string into = make_temp_dir(p->dir, "g.");
  if (into.empty() || !write_file(into + "/BLOCKS.DAT", data)) {
    p->sealed.push_back(file);
    return;
  }
  p->files.push_back(into + "/BLOCKS.DAT");
}

}  // namespace

bool image_magic(std::string_view head) {
  return is_gif(head) || teledisk_magic(head);
}

bool look_into_image(const std::string& file, std::string_view head, Peek* p) {
  if (is_gif(head)) {
    gif_into(file, p);
    return true;
  }
  if (is_teledisk(file, head)) {
    image_into(file, p);
    return true;
  }
  return false;
}

}  // namespace kit
