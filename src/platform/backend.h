// What a backend's window part and its display device say to each other.
// Internal to src/platform; the core never includes it.
#pragma once

#include "platform/win32.h"

// Implemented by each backend's display device (display.cpp).
bool backend_display_load();                      // LoadLibraryA("ddraw.dll"); false: it fails
void backend_display_unload();                    // FreeLibrary of that handle
FARPROC backend_display_proc(const char* name);   // null for any name but "DirectDrawCreate"
void backend_display_reset();                     // virtual backend: back to the default device

// Called by file_load_own with the file's path just before the library is loaded
// from it; the virtual backend lets a test act there, the SDL backend does nothing.
void backend_before_own_load(const char* path);

// Called by library_load_descriptor right before it loads a library (true) and right
// after (false): the virtual backend hands its clock to the audio library there
// (audio/host_clock.h), the SDL backend does nothing.
void backend_library_loading(bool loading);
