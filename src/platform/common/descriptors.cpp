#include "platform/descriptors.h"

#ifdef _WIN32

// A Windows program without a console has no standard handles to fill.
bool descriptors_fill_standard() { return true; }
bool descriptors_at_limit(long*) { return false; }

#else

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

bool descriptors_fill_standard() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since those below it are open by now.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return true;
}

bool descriptors_at_limit(long* limit) {
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  if (errno != EMFILE) return false;
  if (limit) {
    rlimit now{};
    *limit = getrlimit(RLIMIT_NOFILE, &now) == 0 ? static_cast<long>(now.rlim_cur) : -1;
  }
  return true;
}

#endif
