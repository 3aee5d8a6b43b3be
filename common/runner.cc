#include "common/runner.h"

#include <string>

#include "host/process.h"
#include "host/terminal.h"

namespace vok {

namespace {
void (*g_child_ended)(std::string_view, int) = nullptr;
}  // namespace

void on_child_ended(void (*note)(std::string_view program, int limit_seconds)) {
  g_child_ended = note;
}

uint16_t run_program(std::string_view path, std::string_view args, int limit_seconds) {
  // The child writes straight to the screen: our own lines must be out first.
  host::Console::get().flush();
  const uint16_t code = host::dos_exec(path, args, limit_seconds);
  if (code == host::kChildEnded && g_child_ended) g_child_ended(path, limit_seconds);
  return code;
}

uint16_t run_program(std::string_view path, std::string_view args) {
  return run_program(path, args, host::exec_timeout_seconds());
}

uint16_t run_shell(std::string_view command) {
  std::string args = " /c ";
  args += command;
  return run_program(host::comspec(), args);
}

}  // namespace vok
