#include "assistant/installer.h"

#include <cstdlib>
#include <cstring>

#include "assistant/settings.h"
#include "assistant/ui.h"
#include "common/config_field.h"
#include "common/names.h"
#include "common/seal_record.h"
#include "host/dos_error.h"
#include "host/dos_fs.h"
#include "host/file_replace.h"

namespace vok::term {

namespace {

constexpr const char* kSelf = "VOKTERM.EXE";
constexpr const char* kTester = "VOKQUO.EXE";

using host::Console;

void lines(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) con().writeln(t);
}

// True when the file holds our block where the seal says, so nothing is
// written into a file that merely has the right size.
bool block_in_place(const std::string& contents, int64_t offset) {
  if (offset < 0 ||
      static_cast<uint64_t>(offset) + kBlockSize + sizeof(SealRecord) > contents.size())
    return false;
  return std::memcmp(contents.data() + offset + kBlockSize, kSealMagic, sizeof kSealMagic) == 0;
}

// The file must open for reading and writing, as the block is written back:
// here that is a file without the read-only attribute in a directory that
// takes the new copy.
bool self_is_intact() {
  if (host::dos_can_rewrite(kSelf) != 0) return false;
  host::DosFile f;
  if (f.open(kSelf, host::DosFile::kRead) != 0) return false;
  int64_t size = -1;
  if (f.size(&size) != 0 || sealed_size() == 0 || size != sealed_size()) return false;
  int64_t offset = sealed_block_offset();
  char magic[sizeof kSealMagic];
  size_t got = 0;
  if (offset <= 0 ||
      f.read_at(offset + static_cast<int64_t>(kBlockSize), magic, sizeof magic, &got) != 0 ||
      got != sizeof magic)
    return false;
  return std::memcmp(magic, kSealMagic, sizeof magic) == 0;
}

[[noreturn]] void modified_screen() {
  Console& c = con();
  c.clear();
  lines({" VOKTERM.EXE has been modified!!!", "",
         " As a result, this configuration program will not be able",
         " to modify the necessary information.", "",
         " If the file has been \"PkLited\", \"Unliting\" it should solve",
         " this problem. Otherwise extract the original \"VOKTERM.EXE\"",
         " from the distribution archive and try again.", ""});
  c.write(" Press any key to exit...  ");
  wait_key();
  restore_and_end();
}

// Started outside the drive map, "VOKTERM.EXE" would be looked for in a
// drive's root, and a sound copy would read as modified.
[[noreturn]] void off_map_screen(const std::string& here) {
  Console& c = con();
  c.clear();
  lines({" VOKTERM.EXE cannot be found from here!!!", "",
         " The current directory, " + shown(here) + ",",
         " lies on no drive of the drive map (VOK_DRIVE_C ... VOK_DRIVE_Z),",
         " so this configuration program cannot open VOKTERM.EXE.", "",
         " Change to the directory that holds VOKTERM.EXE on a mapped",
         " drive, or map a drive to that directory, and try again.", ""});
  c.write(" Press any key to exit...  ");
  wait_key();
  restore_and_end();
}

void text_at(int x, int y, uint8_t fg, uint8_t bg, std::string_view text) {
  Console& c = con();
  c.goto_xy(x, y);
  c.text_color(fg);
  c.text_background(bg);
  c.write(text);
}

void welcome_screen() {
  Console& c = con();
  using namespace host;
  draw_box(c, 1, 1, 25, 79, kRed, kBlue, kBlue, kBlue);
  draw_box(c, 3, 13, 5, 71, kBlack, kBlack, kBlack, kBlack);
  draw_box(c, 2, 12, 4, 70, kDarkGray, kRed, kRed, kRed);
  draw_box(c, 7, 77, 24, 78, kBlack, kBlack, kBlack, kBlack);
  draw_box(c, 6, 3, 23, 77, kBlack, kCyan, kCyan, kCyan);
  draw_box(c, 24, 4, 24, 78, kBlack, kBlack, kBlack, kBlack);
  text_at(14, 3, kYellow, kRed, "Welcome to VOK Quorvex's Terminal Assistant INSTALL");
  draw_box(c, 8, 24, 10, 57, kBlack, kBlack, kBlack, kBlack);
  draw_box(c, 7, 23, 9, 56, kMagenta, kGreen, kGreen, kGreen);
  text_at(25, 8, kRed, kGreen, " Product Installation / Setup");

  c.window(4, 12, 76, 21);
  c.text_color(kBlack);
  c.text_background(kCyan);
  c.clear();
  lines({"   This installation program will modify your `VOKTERM.EXE`.",
         "   It WILL NOT work on \"compressed\" files",
         " If you have \"PkLited\" the \"EXE\" file be sure to UNLITE it,",
         " before attempting to reconfigure the program.",
         "   If you haven't read the documentation for this program, Please do so.",
         " Most problems are usually avoided by following the proper procedures."});
  c.text_color(kRed);
  lines({"", " Please press \"C\" to continue."});
  c.write(" Any other key will abort the installation.  ");
}

bool is_plain_file(const std::string& path) {
  host::DosFinder finder;
  host::DirEntry e;
  if (finder.first(path, host::kAttrAll, &e) != 0) return false;
  return (e.attr & (host::kAttrDirectory | host::kAttrVolume)) == 0;
}

// The entry checks every prompt shares: a value longer than a field can hold
// is refused here, since the block cannot grow.
bool too_long(const std::string& entry) {
  if (entry.size() <= kFieldValueMax) return false;
  Console& c = con();
  c.text_color(random_bright());
  lines({"", " That entry is longer than 40 characters and cannot be stored.",
         " Please enter a shorter path.", ""});
  c.write(" Press any key to continue...");
  wait_key();
  return true;
}

// " REQUIRES *FULL* PATH AND FILENAME." for an entry of more than two
// characters without a ".".
bool needs_full_path(const std::string& entry) {
  if (entry.size() <= 2 || entry.find('.') != std::string::npos) return false;
  lines({" REQUIRES *FULL* PATH AND FILENAME.", "", " Press any key to continue..."});
  wait_key();
  return true;
}

// A search result as it would be stored: the current directory's copy gets
// its full DOS path; a host path under a mapped drive its DOS form.
std::string settle(std::string found) {
  if (found == kTester) {
    std::string cwd;
    if (host::dos_get_cwd(0, &cwd) == 0) {
      if (cwd.empty() || cwd.back() != '\\') cwd += '\\';  // "C:\" is not doubled
      return cwd + kTester;
    }
  }
  std::string dos;
  if (!found.empty() && found[0] == '/' && host::dos_from_host(found, &dos)) return dos;
  return found;
}

bool locate_once() {
  Console& c = con();
  c.clear();
  std::string found = settle(search_file(kTester));
  if (found.empty()) {
    c.text_color(random_bright());
    lines({"", " Unable to locate \"VOKQUO.EXE\"", "",
           " Enter the full path and filename to VOKQUO.EXE", " ie. C:\\VOKQUO\\VOKQUO.EXE"});
    c.write(" ");
    std::string entry = ask_line();
    if (too_long(entry) || needs_full_path(entry)) return false;
    found = settle(search_file(entry));
    if (found.empty()) return false;
  }
  if (found.size() > kFieldValueMax) {
    // Found, but too long for the block: the operator has to name it.
    c.text_color(random_bright());
    lines({"", " I have located " + shown(found) + ",",
           " but that path is longer than 40 characters and cannot be stored."});
  } else {
    settings.CONFIGURE = found;
    c.clear();
    c.text_color(random_bright());
    lines({"", " VOKQUO.EXE...", "", " I have located " + shown(settings.CONFIGURE) + ".",
           " Is this the copy of VOKQUO.EXE to use?"});
    c.write(" [Y,n] ");
    if (ask_key('Y', 'N') == 'Y') return true;
  }
  lines({"", " Please enter the full path and filename to VOKQUO.EXE",
         " ie. C:\\VOKQUO\\VOKQUO.EXE"});
  c.write(" ");
  std::string entry = ask_line();
  if (too_long(entry) || needs_full_path(entry)) return false;
  if (search_file(entry).empty()) {
    lines({"", " VOKQUO.EXE was NOT FOUND at that location!!!", " Press any key to continue"});
    wait_key();
    return false;
  }
  settings.CONFIGURE = entry;
  return true;
}

// DOS takes a doubled "\" in a search as one; the host's finder is not asked
// to guess.
std::string search_pattern(const std::string& entry) {
  std::string p = entry + "\\*.*";
  std::string out;
  for (char ch : p) {
    if (ch == '\\' && !out.empty() && out.back() == '\\') continue;
    out += ch;
  }
  return out;
}

bool directory_once(std::string_view which, std::string* entry) {
  Console& c = con();
  c.clear();
  uint8_t colour = random_bright();
  c.text_color(colour);
  if (which == "source") {
    lines({"", " Please enter the FULL path to the directory to be tested.",
           example_line("C:\\DOWNLOAD"), "", ""});
    c.write(" Input test Directory---\xaf: ");
  } else {
    bool pass = which == "passdir";
    lines({"", pass ? " Please enter the FULL path to the directory "
                    : " Please enter the FULL path to the directory"});
    c.write(" Into which to move files ");
    c.text_color(random_bright());
    c.write(pass ? "PASSED " : "FAILED ");
    c.text_color(colour);
    lines({"by VOK Quorvex.", "", example_line(pass ? "C:\\PASSED" : "C:\\FAILED"), "", ""});
    c.write(pass ? " Input PASSED Directory---\xaf: " : " Input FAILED Directory---\xaf: ");
  }
  *entry = ask_line();
  if (too_long(*entry)) return false;

  host::DosFinder finder;
  host::DirEntry e;
  if (finder.first(search_pattern(*entry), host::kAttrAll, &e) != 0) {
    c.text_color(random_bright());
    lines({"", " " + shown(*entry) + " is invalid or does not exist.",
           " Please check your spelling...", "", ""});
    c.write(" Press any key to continue...");
    wait_key();
    return false;
  }
  if ((*entry + "\\").find("\\\\") != std::string::npos) {
    c.text_color(random_bright());
    lines({"", " Please enter it again without the ending \"\\\"", "",
           " Press any key to continue..."});
    wait_key();
    return false;
  }
  if (entry->empty()) {
    c.text_color(random_bright());
    lines({"", " You MUST make a valid entry in this area.", "", " Press any key to continue..."});
    wait_key();
    return false;
  }
  return true;
}

[[noreturn]] void write_failed(uint16_t err) {
  Console& c = con();
  c.clear();
  c.text_color(host::kLightRed);
  lines({"", " VOKTERM.EXE could not be written (DOS error " + std::to_string(err) + ").",
         " The settings were NOT saved.", ""});
  c.write(" Press any key to continue...");
  wait_key();
  restore_and_end();
}

}  // namespace

std::string example_line(std::string_view dir) {
  return " ie. " + std::string(dir) + "  (No ending \"\\\")";
}

std::string search_file(std::string_view name) {
  if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return {};
  std::string n(name);
  if (is_plain_file(n)) return n;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      if (dir.back() != '/') dir += '/';
      if (is_plain_file(dir + n)) return dir + n;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

void locate_tester() {
  while (!locate_once()) {
  }
}

void ask_directory(std::string_view which) {
  std::string entry;
  while (!directory_once(which, &entry)) {
  }
  if (which == "source") {
    settings.SOURCEDIR = entry;
  } else if (which == "passdir") {
    settings.PASSINDIR = entry;
  } else {
    settings.FAILINGDIR = entry;
  }
}

void review_settings() {
  Console& c = con();
  for (;;) {
    c.clear();
    c.writeln();
    struct Row {
      const char* label;
      const char* text;
      const std::string& value;
      uint8_t colour;
    };
    const Row rows[4] = {
        {" A-- ", "VOKQUO.EXE path       -- ", settings.CONFIGURE, host::kLightBlue},
        {" B-- ", "TEST directory        -- ", settings.SOURCEDIR, host::kLightCyan},
        {" C-- ", "PASSED FILE directory -- ", settings.PASSINDIR, host::kLightBlue},
        {" D-- ", "FAILED FILE directory -- ", settings.FAILINGDIR, host::kLightCyan},
    };
    for (int i = 0; i < 4; ++i) {
      c.text_color(host::kRed);
      c.write(rows[i].label);
      c.text_color(rows[i].colour);
      c.writeln(rows[i].text + shown(rows[i].value));
      if (i < 3) c.writeln();
    }
    lines({"", "", ""});
    c.text_color(host::kYellow);
    lines({"If any of the above is incorrect, Enter the corresponding letter",
           "Pressing [enter] will complete the installation."});
    c.write("Press [enter] or letter to correct ---> ");
    int k = wait_key();
    if (k == 13) return;
    if (k >= 'a' && k <= 'z') k -= 'a' - 'A';
    switch (k) {
      case 'A':
        locate_tester();
        break;
      case 'B':
        ask_directory("source");
        break;
      case 'C':
        ask_directory("passdir");
        break;
      case 'D':
        ask_directory("faildir");
        break;
      default:
        break;
    }
  }
}

void write_block() {
  const std::string block = block_bytes(settings);
  const int64_t size = sealed_size(), offset = sealed_block_offset();
  uint16_t err = host::dos_rewrite_file(kSelf, [&](std::string* contents) -> uint16_t {
    // Checked again: the file may have changed since the welcome screen.
    if (static_cast<int64_t>(contents->size()) != size || !block_in_place(*contents, offset))
      return host::kDosAccessDenied;
    contents->replace(static_cast<size_t>(offset), block.size(), block);
    return host::kDosOk;
  });
  if (err) write_failed(err);
}

void run_installer() {
  Console& c = con();
  c.clear();
  if (std::string here; host::dos_started_off_map(&here)) off_map_screen(here);
  if (!self_is_intact()) modified_screen();
  welcome_screen();
  int k = wait_key();
  if (k != 'C' && k != 'c') restore_and_end();
  c.window(4, 7, 76, 22);
  c.text_background(host::kBlack);
  c.clear();
  locate_tester();
  ask_directory("source");
  ask_directory("faildir");
  ask_directory("passdir");
  review_settings();
  write_block();
  restore_and_end();
}

}  // namespace vok::term
