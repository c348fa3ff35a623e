// Library loading. "ddraw.dll" is the backend's own display device; every other
// name is a shared object at that path relative to the working directory, loaded
// through the descriptor that was opened and checked.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/common/library.h"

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
bool segments_inside_file(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
  Elf64_Ehdr header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return true;
  }
  std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  std::uint64_t sections_end =
      header.e_shoff + std::uint64_t{header.e_shnum} * std::uint64_t{header.e_shentsize};
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > file_size ||
      table_end > file_size || header.e_shoff > file_size || sections_end > file_size) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    off_t at = static_cast<off_t>(header.e_phoff + std::uint64_t{i} * sizeof segment);
    if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) {
      return false;
    }
    if (segment.p_type == PT_LOAD &&
        (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset)) {
      return false;
    }
  }
  return true;
}

// Each library loaded through a descriptor keeps its own copy of it open while it
// is loaded: the loader knows a library by the name it was opened with, and
// "/proc/self/fd/N" of a reused N would give back the old library.
struct Loaded {
  HMODULE module;
  int fd;
  std::string name;
};
std::vector<Loaded> loaded;

// The loader says why in words only; a failure for want of descriptors or memory is
// told apart from a file that is no library by the system's words for those.
int library_failure_errno(const char* said) {
  if (said) {
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
      if (std::strstr(said, std::strerror(error))) return error;
    }
  }
  return ENOEXEC;
}

}  // namespace

HMODULE library_load_descriptor(int fd) {
  if (!segments_inside_file(fd)) {
    errno = ENOEXEC;
    return nullptr;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return nullptr;
  std::string name = "/proc/self/fd/" + std::to_string(own);
  backend_library_loading(true);
  auto module = static_cast<HMODULE>(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
  backend_library_loading(false);
  if (!module) {
    errno = library_failure_errno(dlerror());
    close(own);
    return nullptr;
  }
  loaded.push_back({module, own, std::move(name)});
  return module;
}

HMODULE WINAPI LoadLibraryA(LPCSTR file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (is_display_name(file_name)) return backend_display_load() ? display_handle() : nullptr;
  // A path relative to the working directory, never a search of the library path;
  // opened without waiting, so a FIFO of that name is refused rather than waited on.
  int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  HMODULE module = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) module = library_load_descriptor(fd);
  close(fd);
  return module;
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
  BOOL freed = dlclose(module) == 0 ? TRUE : FALSE;
  // A descriptor goes once its library is really gone (the loader may keep one that
  // cannot be unloaded); until then its number must not be reused.
  for (auto it = loaded.begin(); it != loaded.end();) {
    if (it->module == module) {
      if (void* still = dlopen(it->name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);  // the look above counted once more
      } else {
        close(it->fd);
        it = loaded.erase(it);
        continue;
      }
    }
    ++it;
  }
  return freed;
}
