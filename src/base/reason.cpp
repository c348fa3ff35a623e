#include "base/reason.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Room for a reason that names a long folder path.
char reason_text[1024];
}

void reason_set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason_text, sizeof reason_text, format, args);
  va_end(args);
}

const char* reason_get() { return reason_text; }

void reason_clear() { reason_text[0] = '\0'; }
