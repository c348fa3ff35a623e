// Files the core opens by name in a folder that came from elsewhere (a USB stick, a
// shared drive, an unpacked zip), and the one file it writes there for itself.
// Nothing here waits on the other end of a FIFO, writes through a link that someone
// left, or hands back a file other than the one that was written.
//
// Both Linux backends share one implementation (src/platform/common/files.cpp). A
// Windows one keeps the same promises with its own means: file_open_read checks that
// the handle is a disk file (GetFileType); file_create_own removes what stands at the
// name (DeleteFileA takes a link itself, RemoveDirectoryA an empty folder) and creates
// with CREATE_NEW; file_load_own gives up the writing handle, opens the file again for
// reading without write or delete sharing (so nobody can change, rename or replace it),
// checks that it holds the bytes written, and only then calls LoadLibraryA on a name
// that can by then stand for no other file; file_delete_own deletes only when the name
// still gives the same file ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/win32.h"

enum FileOpenResult {
  kFileOpened,
  kFileCannotOpen,  // missing, not allowed, ...: as if there were no such file
  kFileNotRegular,  // a FIFO, a device or a folder stands at that name
};

// A read stream ("rb") on an existing regular file, links followed. Anything else is
// refused without waiting for it. Null when not opened; result (when given) says
// which way it went, file_error() why.
std::FILE* file_open_read(const char* path, FileOpenResult* result);

// The stream's length in bytes, also past 2 GiB where a long is 32 bits; the stream is
// left at its end. -1 when it cannot be told.
std::int64_t file_length(std::FILE* stream);

// A file the program creates for itself, loads as a library and deletes again.
struct OwnFile;

// Creates path anew, readable and writable by the user only. Whatever stands at that
// name first is removed (a link itself, never what it points to; an empty folder); when
// that cannot be done (a folder with files in it) or it belongs to another user (even
// when the program runs as root) nothing is touched and the result is null.
OwnFile* file_create_own(const char* path);
// All bytes, or false.
bool file_write_own(OwnFile* file, const void* bytes, std::size_t size);
// Loads the file as a dynamic library: the very file that was written, whatever has
// since been put at its name. The file stays held until file_delete_own. On Linux
// its name is removed as soon as the library is loaded (while the name still stands
// for it), so no ending of the process leaves the file behind.
HMODULE file_load_own(OwnFile* file);
// Deletes the file when its name still stands for it (never a file put there in
// between), and lets go of it. Null does nothing.
void file_delete_own(OwnFile* file);

// The folder the program runs in (its working directory) as a full path, for the
// messages that say where an asset was looked for; "." when it cannot be told.
const char* file_working_folder();

// The name of a file in folder that equals name but for the case of ASCII letters
// (name itself excluded), or null. Null where names never differ by case alone
// (Windows), since there the file opens by either name.
const char* file_other_case(const char* folder, const char* name);

// Why the last operation here failed ("Permission denied", "a FIFO, not a regular file").
const char* file_error();
