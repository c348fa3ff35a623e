// Why the last thing failed, in a few words, for the start-up's one-line message.
// Modules record a reason where they fail; the start-up prints it with the step.
#pragma once

void reason_set(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* reason_get();  // "" when nothing was recorded
void reason_clear();
