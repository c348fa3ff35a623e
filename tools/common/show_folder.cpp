#include "show_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  struct stat info {};
  if (stat(library.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::string(kShowLibraryFile) + " there is a folder";
    // The show overwrites a file left from an earlier run; without truncating, this
    // open changes nothing (even when a running show uses the file).
    const int fd = open(library.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot overwrite the ") + kShowLibraryFile + " there: " + std::strerror(errno);
    close(fd);
  }
  const std::string why = folder_cannot_create(base);
  return why.empty() ? why : "cannot create a file there: " + why;
}
