// Files in a page: the show's folder lives in the page's memory (the page put
// stuff.dat or data/ there from the server or from files the user gave it), so
// nobody else can change it while the show runs. The audio library is linked in:
// "sound.dll" is not written anywhere, and loading it gives the library itself.
#include "platform/files.h"

#include <dirent.h>
#include <emscripten.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

HMODULE web_audio_library();

struct OwnFile {
  std::string path;
};

namespace {

std::string last_error;

// Where the page found the show's files: the folder's address on the server, or
// the user's files.
// clang-format off
// Empty without a page (the core's tests under node): the working folder then.
EM_JS(void, page_show_folder, (char* out, int size), {
  stringToUTF8(Module.page ? Module.page.showFolder() : "", out, size);
});
// clang-format on

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::FILE* file_open_read(const char* path, FileOpenResult* result) {
  FileOpenResult ignored;
  if (!result) result = &ignored;
  *result = kFileCannotOpen;
  struct stat info;
  if (stat(path, &info) != 0) {
    last_error = std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    last_error = S_ISDIR(info.st_mode) ? "a folder, not a regular file" : "not a regular file";
    *result = kFileNotRegular;
    return nullptr;
  }
  std::FILE* stream = std::fopen(path, "rb");
  if (!stream) {
    last_error = std::strerror(errno);
    return nullptr;
  }
  *result = kFileOpened;
  return stream;
}

// A long is 32 bits here; off_t is 64.
std::int64_t file_length(std::FILE* stream) {
  static_assert(sizeof(off_t) == 8);
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(stream);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

OwnFile* file_create_own(const char* path) { return new OwnFile{path}; }

bool file_write_own(OwnFile* file, const void*, std::size_t) { return file != nullptr; }

HMODULE file_load_own(OwnFile* file) { return file ? web_audio_library() : nullptr; }

void file_delete_own(OwnFile* file) { delete file; }

const char* file_error() { return last_error.c_str(); }

const char* file_working_folder() {
  static char folder[1024];
  page_show_folder(folder, sizeof folder);
  if (folder[0] == '\0' && !getcwd(folder, sizeof folder)) std::strcpy(folder, ".");
  return folder;
}

const char* file_other_case(const char* folder, const char* name) {
  static std::string found;
  DIR* dir = opendir(folder);
  if (!dir) return nullptr;
  bool matched = false;
  const std::size_t length = std::strlen(name);
  while (const dirent* entry = readdir(dir)) {
    const char* candidate = entry->d_name;
    if (std::strlen(candidate) != length || std::strcmp(candidate, name) == 0) continue;
    std::size_t i = 0;
    while (i < length && lower(candidate[i]) == lower(name[i])) ++i;
    if (i == length) {
      found = candidate;
      matched = true;
      break;
    }
  }
  closedir(dir);
  return matched ? found.c_str() : nullptr;
}

void backend_before_own_load(const char*) {}
