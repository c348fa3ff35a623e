// Library loading. "ddraw.dll" is the backend's own display device; every other
// name is a shared object at that path relative to the working directory.
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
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

// The loader maps each segment as the file's header describes it; a segment that runs
// past the end of a cut-off file faults (SIGBUS) inside dlopen instead of failing.
// So a 64-bit ELF file is loaded only if every loadable segment, and the section
// table that the linker puts at the very end, lie within it: a file cut anywhere is
// refused. Other files are left to dlopen, which refuses them cleanly.
bool segments_inside_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return true;  // dlopen reports it
  bool ok = true;
  Elf64_Ehdr header;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::rewind(file);
  if (size >= 0 && std::fread(&header, sizeof header, 1, file) == 1 &&
      header.e_ident[EI_MAG0] == ELFMAG0 && header.e_ident[EI_MAG1] == ELFMAG1 &&
      header.e_ident[EI_MAG2] == ELFMAG2 && header.e_ident[EI_MAG3] == ELFMAG3 &&
      header.e_ident[EI_CLASS] == ELFCLASS64) {
    std::uint64_t file_size = static_cast<std::uint64_t>(size);
    std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    std::uint64_t sections_end =
        header.e_shoff + std::uint64_t{header.e_shnum} * std::uint64_t{header.e_shentsize};
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > file_size ||
        table_end > file_size || header.e_shoff > file_size || sections_end > file_size ||
        std::fseek(file, static_cast<long>(header.e_phoff), SEEK_SET) != 0) {
      ok = false;
    }
    for (unsigned i = 0; ok && i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      if (std::fread(&segment, sizeof segment, 1, file) != 1) {
        ok = false;
      } else if (segment.p_type == PT_LOAD &&
                 (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset)) {
        ok = false;
      }
    }
  }
  std::fclose(file);
  return ok;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (is_display_name(file_name)) return backend_display_load() ? display_handle() : nullptr;
  // A name without a slash would make dlopen search the library path.
  std::string path(file_name);
  if (path.find('/') == std::string::npos) path = "./" + path;
  if (!segments_inside_file(path)) return nullptr;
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
