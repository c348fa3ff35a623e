// Placeholder until the display device lands: "ddraw.dll" does not load.
#include "platform/backend.h"

bool backend_display_load() { return false; }
void backend_display_unload() {}
FARPROC backend_display_proc(const char*) { return nullptr; }
void backend_display_reset() {}
int WINAPI ShowCursor(BOOL show) {
  static int counter = 0;
  return show ? ++counter : --counter;
}
