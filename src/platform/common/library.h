// Loading a shared object from an open descriptor. Internal to src/platform.
#pragma once

#include "platform/win32.h"

// Loads the file open on fd (which stays the caller's) as a library: through the
// descriptor itself, so that no other file put at the same name can be loaded in
// its place. Null when it is no library, its segments run past its end, or
// /proc/self/fd cannot be reached; errno then says EMFILE, ENFILE or ENOMEM when the
// loader lacked descriptors or memory, else ENOEXEC.
HMODULE library_load_descriptor(int fd);
