// Placeholder until the host layer lands.
#include "host/dos_fs.h"
namespace host {
void dos_init() {}
uint16_t dos_resolve(std::string_view, std::string*) { return 3; }
bool dos_from_host(std::string_view, std::string*) { return false; }
char dos_current_drive() { return 'C'; }
uint16_t dos_get_cwd(char, std::string* p) { *p = "C:\\"; return 0; }
uint16_t dos_chdir(std::string_view) { return 3; }
uint16_t dos_mkdir(std::string_view) { return 3; }
uint16_t dos_rmdir(std::string_view) { return 3; }
uint16_t dos_delete(std::string_view) { return 2; }
uint16_t dos_rename(std::string_view, std::string_view) { return 2; }
uint16_t dos_get_attr(std::string_view, uint8_t*) { return 2; }
uint16_t dos_set_attr(std::string_view, uint8_t) { return 2; }
uint16_t dos_file_size(std::string_view, int64_t*) { return 2; }
uint16_t DosFinder::first(std::string_view, uint8_t, DirEntry*) { return 18; }
uint16_t DosFinder::next(DirEntry*) { return 18; }
uint16_t dos_list(std::string_view, uint8_t, std::vector<DirEntry>*) { return 18; }
uint16_t dos_wildcard_delete(std::string_view) { return 2; }
DosDate dos_today() { return {}; }
DosFile::~DosFile() { close(); }
uint16_t DosFile::open(std::string_view, Mode) { return 2; }
uint16_t DosFile::read_at(int64_t, void*, size_t, size_t*) { return 6; }
uint16_t DosFile::write(std::string_view) { return 6; }
uint16_t DosFile::size(int64_t*) { return 6; }
void DosFile::close() {}
uint16_t dos_read_file(std::string_view, std::string*) { return 2; }
uint16_t dos_append_file(std::string_view, std::string_view) { return 2; }
uint16_t dos_create_new(std::string_view) { return 2; }
}  // namespace host
