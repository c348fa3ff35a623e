#include "fresh_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int fresh_file_create(const std::string& path, mode_t mode) {
  // Someone who keeps putting things back at the name wins a refusal, never a write.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}
