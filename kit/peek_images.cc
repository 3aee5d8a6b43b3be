// Pictures and disk images whose bytes ClamAV reads only in another form.
#include <sys/stat.h>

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
}

bool is_gif(std::string_view b) {
  return b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a");
}

std::string whole_file(const std::string& path, size_t size) {
  std::string b(size, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  b.resize(std::fread(b.data(), 1, size, f));
  std::fclose(f);
  return b;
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
