// Files in a folder that may not be ours, on Windows, with the promises of
// platform/files.h: a read stream only on a disk file; the library file created
// anew (CREATE_NEW after removing what stood there), reopened without write or
// delete sharing so nobody can change or replace it before it is loaded from its
// full path, and deleted only while its name still gives the same file.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

struct OwnFile {
  HANDLE handle;
  std::string path;       // as given
  std::string full_path;  // what the loader is given: no search path involved
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  std::uint64_t written;
};

namespace {

std::string last_error;

void fail_with(const char* what) { last_error = what; }

void fail_with_system(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      last_error = "No such file or directory";
      return;
    case ERROR_ACCESS_DENIED:
      last_error = "Permission denied";
      return;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      last_error = "in use by another program";
      return;
    case ERROR_WRITE_PROTECT:
      last_error = "Read-only file system";
      return;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      last_error = "No space left on device";
      return;
    default:
      break;
  }
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
  last_error = n > 0 ? std::string(text, n) : "error " + std::to_string(error);
}

bool is_folder(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Removes whatever stands at path: a file, a link itself, or an empty folder.
bool remove_in_place(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (RemoveDirectoryA(path)) return true;
    DWORD error = GetLastError();
    fail_with_system(error);
    last_error = "cannot remove the folder of that name: " + last_error;
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (DeleteFileA(path) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  fail_with_system(GetLastError());
  last_error = "cannot remove what stands there: " + last_error;
  return false;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& info, const OwnFile& file) {
  return info.dwVolumeSerialNumber == file.volume && info.nFileIndexHigh == file.index_high &&
         info.nFileIndexLow == file.index_low;
}

}  // namespace

std::FILE* file_open_read(const char* path, FileOpenResult* result) {
  FileOpenResult ignored;
  if (!result) result = &ignored;
  *result = kFileCannotOpen;
  if (is_folder(path)) {
    fail_with("a folder, not a regular file");
    *result = kFileNotRegular;
    return nullptr;
  }
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail_with_system(GetLastError());
    return nullptr;
  }
  // A pipe, a console or another device at that name is no file to read.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    fail_with("a device, not a regular file");
    *result = kFileNotRegular;
    CloseHandle(handle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    fail_with("cannot open a stream on it");
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "rb");
  if (!stream) {
    fail_with("cannot open a stream on it");
    _close(fd);
    return nullptr;
  }
  *result = kFileOpened;
  return stream;
}

OwnFile* file_create_own(const char* path) {
  char full[MAX_PATH + 1];
  DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (length == 0 || length > MAX_PATH) {
    fail_with("the name is too long");
    return nullptr;
  }
  // Exclusive creation never opens what is there; whatever is there goes first.
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 3 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    handle = CreateFileA(full, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
      fail_with_system(error);
      return nullptr;
    }
    // Refused with nothing at the name: the folder itself cannot be written to (read
    // only, another user's, a read-only share), and no removing will change that.
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      fail_with_system(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (!remove_in_place(full)) return nullptr;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    fail_with("something keeps being put back in its place");
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    fail_with_system(GetLastError());
    CloseHandle(handle);
    DeleteFileA(full);
    return nullptr;
  }
  return new OwnFile{handle, path, full, info.dwVolumeSerialNumber, info.nFileIndexHigh,
                     info.nFileIndexLow, 0};
}

bool file_write_own(OwnFile* file, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(file->handle, at, chunk, &done, nullptr) || done == 0) {
      fail_with_system(GetLastError());
      return false;
    }
    at += done;
    size -= done;
    file->written += done;
  }
  return true;
}

HMODULE file_load_own(OwnFile* file) {
  // The writing handle goes (the loader shares no writing); a reading one without
  // write or delete sharing holds the file as it is. It is opened delete-on-close, so
  // the system deletes the file when the process ends in any way, a crash or a kill
  // included; where the file system refuses that, file_delete_own does it.
  CloseHandle(file->handle);
  file->handle = CreateFileA(file->full_path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE)
    file->handle = CreateFileA(file->full_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE) {
    fail_with_system(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file->handle, &info) || !same_file(info, *file) ||
      ((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) != file->written) {
    fail_with("replaced by another file before it was loaded");
    return nullptr;
  }
  HMODULE module = LoadLibraryExA(file->full_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) fail_with("not a loadable library");
  return module;
}

void file_delete_own(OwnFile* file) {
  if (!file) return;
  bool ours = false;
  if (file->handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    ours = GetFileInformationByHandle(file->handle, &info) && same_file(info, *file);
    CloseHandle(file->handle);
  }
  // The name must still give the file that was made.
  HANDLE there = CreateFileA(file->full_path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (there != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    bool same = GetFileInformationByHandle(there, &info) && same_file(info, *file);
    CloseHandle(there);
    if (same && ours) DeleteFileA(file->full_path.c_str());
  }
  delete file;
}

std::int64_t file_length(std::FILE* stream) {
  if (_fseeki64(stream, 0, SEEK_END) != 0) return -1;
  return static_cast<std::int64_t>(_ftelli64(stream));
}

const char* file_error() { return last_error.c_str(); }

const char* file_working_folder() {
  static char folder[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) return ".";
  return folder;
}

const char* file_other_case(const char*, const char*) { return nullptr; }
