// Code page 437, the programs' own character set.
#pragma once
#include <string>
#include <string_view>

namespace host {

// Every byte to its Unicode form; 00h-1Fh and 7Fh map to their CP437 glyphs
// only when glyphs is true (control bytes otherwise pass unchanged).
std::string cp437_to_utf8(std::string_view text, bool glyphs = false);

// True when the locale's character set is UTF-8 (LC_ALL, LC_CTYPE, LANG).
bool locale_is_utf8();

}  // namespace host
