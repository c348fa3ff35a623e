// Preloaded into show-render by its tests: no named pipe can be made, as in a folder on
// a file system that has none.
#include <sys/stat.h>

#include <cerrno>

extern "C" int mkfifo(const char*, mode_t) {
  errno = EPERM;
  return -1;
}
