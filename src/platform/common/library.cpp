// Library loading. "ddraw.dll" is the backend's own display device; every other
// name is a shared object at that path relative to the working directory.
#include <dlfcn.h>

#include <string>

#include "platform/backend.h"

namespace {

// The handle given out for the built-in display device.
char display_sentinel;

HMODULE display_handle() { return reinterpret_cast<HMODULE>(&display_sentinel); }

bool is_display_name(const char* name) {
  const char* expected = "ddraw.dll";
  for (; *name && *expected; ++name, ++expected) {
    char c = *name;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *expected) return false;
  }
  return !*name && !*expected;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (is_display_name(file_name)) return backend_display_load() ? display_handle() : nullptr;
  // A name without a slash would make dlopen search the library path.
  std::string path(file_name);
  if (path.find('/') == std::string::npos) path = "./" + path;
  return static_cast<HMODULE>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (!module || !proc_name) return nullptr;
  if (module == display_handle()) return backend_display_proc(proc_name);
  return reinterpret_cast<FARPROC>(dlsym(module, proc_name));
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!module) return FALSE;
  if (module == display_handle()) {
    backend_display_unload();
    return TRUE;
  }
  return dlclose(module) == 0 ? TRUE : FALSE;
}
