// Nothing of the SDL backend takes part in file handling.
#include "platform/backend.h"

void backend_before_own_load(const char*) {}
void backend_library_loading(bool) {}
