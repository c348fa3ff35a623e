#include "base/reason.h"

#include <cstdarg>
#include <cstdio>

namespace {
char reason_text[256];
}

void reason_set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason_text, sizeof reason_text, format, args);
  va_end(args);
}

const char* reason_get() { return reason_text; }

void reason_clear() { reason_text[0] = '\0'; }
