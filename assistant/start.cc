#include "assistant/start.h"

#include "assistant/batch.h"
#include "assistant/installer.h"
#include "assistant/settings.h"
#include "assistant/ui.h"
#include "host/dos_fs.h"

namespace vok::term {

StartChoice choose_start(bool configured, const std::vector<std::string>& params) {
  if (!configured) return StartChoice::kInstaller;
  if (!params.empty() && (params[0] == "C" || params[0] == "c")) return StartChoice::kInstaller;
  if (!params.empty()) return StartChoice::kUsage;
  return StartChoice::kBatch;
}

void show_usage() {
  host::Console& c = con();
  show_heading(c);
  c.writeln("This program accepts only a single parameter of \"C\"");
  c.writeln("Enter \"VOKTERM.EXE C\" to configure the program.");
  c.writeln("Enter \"VOKTERM.EXE\" to run the program");
  end_program();
}

void vokterm_start(const std::vector<std::string>& params) {
  con();
  host::dos_init();
  load_settings();
  switch (choose_start(!unconfigured(settings), params)) {
    case StartChoice::kInstaller:
      run_installer();
    case StartChoice::kUsage:
      show_usage();
    case StartChoice::kBatch:
      break;
  }
  batch_run();
  end_program();
}

}  // namespace vok::term
