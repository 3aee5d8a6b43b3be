// The local console as both programs write to it: the host's one Console
// (host/terminal.h), in CP437 with DOS colour numbers. It is never the
// caller's line; the tester reaches the caller through fossil.h alone.
#pragma once
#include <cstdint>
#include <string_view>

#include "host/terminal.h"

namespace vok {

inline void con_write(std::string_view text) { host::Console::get().write(text); }
inline void con_line(std::string_view text = {}) { host::Console::get().writeln(text); }
inline void con_color(uint8_t fg) { host::Console::get().text_color(fg); }
inline void con_background(uint8_t bg) { host::Console::get().text_background(bg); }

}  // namespace vok
