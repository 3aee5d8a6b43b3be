// Placeholder until the screens land.
#include "tester/screens.h"

namespace vok {

void send_opening_screen() {}
void paint_local_screen() {}

}  // namespace vok
