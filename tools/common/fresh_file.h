// Output files made in a folder the tool may not own.
#pragma once

#include <sys/types.h>

#include <string>

// A descriptor open for writing on a new file at path: whatever stood there is
// removed first (a link itself, never what it points to), and the file is created
// exclusively, so nothing planted at that name is ever written through. -1 with
// errno set when it cannot be done (a folder of that name: EISDIR).
int fresh_file_create(const std::string& path, mode_t mode);
