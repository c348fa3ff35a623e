#include "show_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include "replace_file.h"

std::string folder_cannot_create(const std::string& dir) {
  const std::string base = (dir.empty() ? std::string(".") : dir) + "/.show-probe-" +
                           std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0;; ++attempt) {
    const std::string probe = base + std::to_string(GetTickCount() + attempt);
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return "";
    }
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return windows_error_text(code);
    }
  }
}

std::string show_folder_unwritable(const std::string& dir) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string library = base + "/" + kShowLibraryFile;
  // What the show cannot remove at that name: a folder with files in it. Windows has
  // no sticky bit; another user's file shows as the folder refusing new files.
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(library, ec)) &&
      !std::filesystem::is_empty(library, ec)) {
    return std::string(kShowLibraryFile) + " there is a folder with files in it";
  }
  const std::string why = folder_cannot_create(base);
  return why.empty() ? why : "cannot create a file there: " + why;
}
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string folder_cannot_create(const std::string& dir) {
  std::string probe = (dir.empty() ? std::string(".") : dir) + "/.show-probe-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return "";
}

std::string show_folder_unwritable(const std::string& dir) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string library = base + "/" + kShowLibraryFile;
  // The show removes whatever stands at that name (never writing through it) and
  // makes its own file: only what it cannot remove stops it. Nothing is opened here,
  // so a FIFO of that name is not waited on.
  struct stat info {};
  if (lstat(library.c_str(), &info) == 0) {
    std::error_code ec;
    if (S_ISDIR(info.st_mode) && !std::filesystem::is_empty(library, ec)) {
      return std::string(kShowLibraryFile) + " there is a folder with files in it";
    }
    struct stat folder {};
    const uid_t me = geteuid();
    if (stat(base.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && me != 0 &&
        info.st_uid != me && folder.st_uid != me) {
      return "another user's " + std::string(kShowLibraryFile) + " there, in a folder with the sticky bit";
    }
  }
  const std::string why = folder_cannot_create(base);
  return why.empty() ? why : "cannot create a file there: " + why;
}
#endif
